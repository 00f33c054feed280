// Owns one file descriptor and closes it when it goes out of scope, so every
// path of a function that opened a descriptor also closes it. Move-only; a
// negative descriptor means "none" and is never closed. Header-only and built
// on POSIX alone, so device code and host tools share it.
#ifndef VEMO_BASE_SCOPEDFD_H_
#define VEMO_BASE_SCOPEDFD_H_

#include <unistd.h>

namespace vemo {
namespace base {

class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { reset(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives up ownership without closing; returns the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace base
}  // namespace vemo

#endif  // VEMO_BASE_SCOPEDFD_H_
