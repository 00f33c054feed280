/*
 * Writes, reads, probes and sizes whole files for tests through descriptors that ScopedFd holds.
 * Failures are reported with ADD_FAILURE, which does not stop the test, so the functions still
 * return to their caller.
 */
#include "testing/TestFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"

namespace vemo {
namespace test {

using base::ScopedFd;
using base::SysError;

void WriteFile(const std::string& path, const std::string& bytes,
               unsigned int mode) {
  // The mode counts only when the file is created; an existing file is emptied but keeps its
  // permissions.
  ScopedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                   static_cast<mode_t>(mode)));
  if (!fd.valid()) {
    ADD_FAILURE() << SysError("create " + path);
    return;
  }
  if (!base::WriteAll(fd.get(), bytes)) {
    ADD_FAILURE() << SysError("write " + path);
  }
}

std::string ReadFile(const std::string& path) {
  std::string bytes;
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    ADD_FAILURE() << SysError("open " + path);
    return bytes;
  }
  char buffer[65536];
  std::size_t got = 0;
  // A partly filled buffer marks the end: 100000 bytes take rounds of 65536 and 34464, while
  // exactly 65536 need a second round that gets 0.
  do {
    if (!base::ReadFully(fd.get(), buffer, sizeof buffer, &got)) {
      ADD_FAILURE() << SysError("read " + path);
    }
    bytes.append(buffer, got);
  } while (got == sizeof buffer);
  return bytes;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void MakeSparseFile(const std::string& path, std::uint64_t size) {
  ScopedFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    ADD_FAILURE() << SysError("create " + path);
    return;
  }
  // Extends the emptied file without writing data, so it reads back as zeros.
  if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    ADD_FAILURE() << SysError("ftruncate " + path);
  }
}

}  // namespace test
}  // namespace vemo
