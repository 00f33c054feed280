#include "base/FdIo.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace vemo {
namespace base {

// EAGAIN on a descriptor that blocks is a "not now": a lock held, memory
// short for the moment. Retried without end it could spin for ever; given
// up at once it would lose a transfer that a moment later succeeds.
bool TryAgain(int error, int* tries) {
  if (error == EINTR) return true;
  if (error != EAGAIN || *tries >= 5) return false;
  ++*tries;
  struct timespec pause = {0, 20 * 1000 * 1000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  return true;
}

int Open(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A write that returns 0 for a non-empty buffer made no progress and gave no
// reason; trying again could spin for ever, so it ends the transfer as an
// I/O error.
bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  int tries = 0;
  while (size > 0) {
    const ssize_t n = ::write(fd, next, size);
    if (n < 0 && TryAgain(errno, &tries)) continue;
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
  int tries = 0;
  while (*got < size) {
    const ssize_t n = ::read(fd, into + *got, size - *got);
    if (n < 0 && TryAgain(errno, &tries)) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace base
}  // namespace vemo
