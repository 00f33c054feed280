/*
 * Each drain repeats read until the budget is spent, nothing more is waiting, or the stream ends;
 * the kept text and the total carry over to the next drain.
 */
#include "sim/StreamCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vemo {
namespace sim {

StreamCapture::StreamCapture(base::ScopedFd fd, std::size_t limit)
    : fd_(std::move(fd)), limit_(limit) {
  if (fd_.valid()) {
    fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
  }
}

void StreamCapture::Drain(std::size_t budget) {
  char buffer[65536];
  while (fd_.valid() && budget > 0) {
    const ssize_t n = read(fd_.get(), buffer, std::min(sizeof(buffer), budget));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      fd_.reset();
      return;
    }
    const std::size_t got = static_cast<std::size_t>(n);
    budget -= got;
    written_ += got;
    // With a limit of 16, a first read of 65536 bytes keeps 16 and counts them all.
    if (text_.size() < limit_) {
      text_.append(buffer, std::min(got, limit_ - text_.size()));
    }
  }
}

}  // namespace sim
}  // namespace vemo
