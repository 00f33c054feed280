// Keeps the first `limit` bytes that arrive on a descriptor and counts the
// rest, so that a run writing without end costs the simulator no more than
// `limit` bytes. The descriptor is read without blocking.
#ifndef VEMO_SIM_STREAMCAPTURE_H_
#define VEMO_SIM_STREAMCAPTURE_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "base/ScopedFd.h"

namespace vemo {
namespace sim {

class StreamCapture {
 public:
  // Without a descriptor: nothing to read, nothing kept.
  StreamCapture() = default;
  // Takes `fd`, which it makes non-blocking.
  StreamCapture(base::ScopedFd fd, std::size_t limit);

  // The descriptor to poll, or -1 once its end was read.
  int Fd() const { return fd_.get(); }

  // Reads what is there now, but no more than `budget` bytes, so that
  // writers that keep the descriptor full cannot hold the caller here; at
  // the end of the stream (or on an error) it closes the descriptor.
  void Drain(std::size_t budget = std::numeric_limits<std::size_t>::max());

  const std::string& Text() const { return text_; }
  // Every byte that arrived, kept or not.
  std::uint64_t Written() const { return written_; }

 private:
  base::ScopedFd fd_;
  std::size_t limit_ = 0;
  std::string text_;
  std::uint64_t written_ = 0;
};

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_STREAMCAPTURE_H_
