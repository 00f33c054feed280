/*
 * Wraps system calls for files, links, directories and free space, and splits text into lines.
 * Functions with an output argument fill it only once the call behind it has succeeded, and what
 * they open is closed before they return. They share no state.
 */
#include "sim/SysIo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"

namespace vemo {
namespace sim {

using base::ScopedFd;
using base::SysError;
using base::WriteAll;

bool WriteToFile(const std::string& path, const std::string& text) {
  ScopedFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.valid() && WriteAll(fd.get(), text);
}

std::string ReadFile(const std::string& path, std::size_t limit) {
  std::string text;
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return text;
  char buffer[65536];
  while (text.size() < limit) {
    ssize_t n = read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // An error part way ends the loop just as the end of the file does, so the text read so far is
    // returned.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Whole buffers are appended, so the text can overshoot: with a limit of 10, a file of 100 bytes
  // is read in full and cut here.
  if (text.size() > limit) text.resize(limit);
  return text;
}

bool ReadLink(const std::string& path, std::string* target) {
  char text[4096];
  ssize_t n = readlink(path.c_str(), text, sizeof(text));
  if (n < 0) return false;
  // readlink adds no terminating null, so the length must be given.
  target->assign(text, static_cast<std::size_t>(n));
  return true;
}

bool ListDirectory(const std::string& path, std::vector<std::string>* names) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> found;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 &&
        std::strcmp(entry->d_name, "..") != 0) {
      found.push_back(entry->d_name);
    }
  }
  closedir(dir);
  *names = std::move(found);
  return true;
}

bool FreeBytes(const std::string& path, std::uint64_t* free,
               std::string* error) {
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) {
    *error = SysError("statvfs " + path);
    return false;
  }
  *free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_bsize;
  return true;
}

std::vector<std::string> SplitLines(const std::string& text) {
  // A final newline starts no extra line: "a\nb" and "a\nb\n" both give two.
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace sim
}  // namespace vemo
