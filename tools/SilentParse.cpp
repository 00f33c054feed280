/*
 * Runs a reader's parse while file descriptor 1 points at /dev/null, then puts the saved
 * descriptor back. Both overloads wrap their reader call in a lambda, so the return value tells
 * whether the redirection worked and *parsed carries the parse's own result.
 */
#include "tools/SilentParse.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>

#include "base/ScopedFd.h"
#include "base/SysError.h"

namespace vemo {
namespace tools {

namespace {

bool WithoutStandardOutput(const std::function<bool()>& parse, bool* parsed,
                           std::string* error) {
  // Text still buffered must go out before the descriptor changes, or it would end up in
  // /dev/null.
  std::fflush(stdout);
  std::cout.flush();
  base::ScopedFd saved(::dup(STDOUT_FILENO));
  if (!saved.valid()) {
    *error = base::SysError("Couldn't save standard output");
    return false;
  }
  base::ScopedFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null.valid() || ::dup2(null.get(), STDOUT_FILENO) < 0) {
    *error = base::SysError("Couldn't redirect standard output");
    return false;
  }
  null.reset();
  *parsed = parse();
  // Drains the parse's buffered output while /dev/null is still in place.
  std::fflush(stdout);
  std::cout.flush();
  ::dup2(saved.get(), STDOUT_FILENO);
  return true;
}

}  // namespace

bool ParseSilently(upgradeFile::UpgradeFile* reader, const std::string& path,
                   bool* parsed, std::string* error) {
  return WithoutStandardOutput([&] { return reader->ParseFile(path); }, parsed,
                               error);
}

bool ParseSilently(upgradeFile::UpgradeFile* reader, int fd, bool* parsed,
                   std::string* error) {
  return WithoutStandardOutput([&] { return reader->ParseDescriptor(fd); },
                               parsed, error);
}

}  // namespace tools
}  // namespace vemo
