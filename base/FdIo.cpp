#include "base/FdIo.h"

#include <unistd.h>

#include <cerrno>

namespace vemo {
namespace base {

// A write that returns 0 for a non-empty buffer made no progress and gave no
// reason; trying again could spin for ever, so it ends the transfer as an
// I/O error.
bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, next, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    next += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  return WriteAll(fd, bytes.data(), bytes.size());
}

bool ReadFully(int fd, void* buffer, std::size_t size, std::size_t* got) {
  char* into = static_cast<char*>(buffer);
  *got = 0;
  while (*got < size) {
    const ssize_t n = ::read(fd, into + *got, size - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace base
}  // namespace vemo
