/*
 * Bridges standard streams to code that opens files by name. On input, Take settles on a
 * /proc/self/fd name, for standard input itself or for a spooled copy. On output, Make reserves a
 * private folder, the caller writes the file at path(), and Deliver streams it to standard output.
 * Both directions share CopyAll, and cleanup rests on the destructors.
 */
#include "tools/StandardStreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/FdIo.h"
#include "base/SysError.h"

namespace vemo {
namespace tools {

namespace {

constexpr std::size_t kChunk = 1u << 20;

// An unset, empty or relative TMPDIR gives /tmp.
std::string TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

// Copies `from`, from where it stands to its end, to `to`; `label` names
// what is read in an error text.
bool CopyAll(int from, int to, const std::string& label, std::string* error) {
  std::vector<unsigned char> buffer(kChunk);
  for (;;) {
    std::size_t got = 0;
    if (!base::ReadFully(from, buffer.data(), buffer.size(), &got)) {
      *error = base::SysError("Couldn't read " + label);
      return false;
    }
    if (got > 0 && !base::WriteAll(to, buffer.data(), got)) {
      *error = base::SysError(
          to == STDOUT_FILENO ? std::string("Couldn't write standard output")
                              : "Couldn't copy " + label);
      return false;
    }
    // A short read means the end. Input of exactly 2 MiB takes a third read, which gets 0 bytes
    // and writes nothing.
    if (got < buffer.size()) return true;
  }
}

}  // namespace

bool StandardInput::Take(std::string* error) {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0) {
    *error = base::SysError("Couldn't read standard input");
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    // Opening this name starts at offset 0, wherever descriptor 0 stands.
    path_ = "/proc/self/fd/" + std::to_string(STDIN_FILENO);
    return true;
  }
  // O_TMPFILE leaves no name behind, whatever ends the program.
  const std::string folder = TemporaryFolder();
  base::ScopedFd spool(
      base::Open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!spool.valid()) {
    *error = base::SysError("Couldn't make a file in " + folder +
                            " to hold standard input");
    return false;
  }
  if (!CopyAll(STDIN_FILENO, spool.get(), "standard input", error)) {
    return false;
  }
  // The name holds the descriptor's number, so it works only while spool_ keeps that descriptor
  // open.
  path_ = "/proc/self/fd/" + std::to_string(spool.get());
  spool_ = std::move(spool);
  return true;
}

StandardOutput::~StandardOutput() {
  // The file goes first, since rmdir removes only an empty folder.
  if (!path_.empty()) unlink(path_.c_str());
  if (!folder_.empty()) rmdir(folder_.c_str());
}

bool StandardOutput::Make(std::string* error) {
  std::string pattern = TemporaryFolder() + "/upgrade-tool.XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    *error = base::SysError("Couldn't make a folder " + pattern +
                            " for standard output");
    return false;
  }
  folder_ = pattern;
  path_ = folder_ + "/out";
  return true;
}

bool StandardOutput::Deliver(std::string* error) {
  base::ScopedFd file(base::Open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    *error = base::SysError("Couldn't open " + path_);
    return false;
  }
  // Named no longer than needed: once open, the copy reads it unnamed.
  unlink(path_.c_str());
  // An empty path_ keeps the destructor from unlinking again; folder_ stays set for its rmdir.
  path_.clear();
  return CopyAll(file.get(), STDOUT_FILENO, "the output", error);
}

}  // namespace tools
}  // namespace vemo
