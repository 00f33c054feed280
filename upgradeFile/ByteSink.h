// Receives the bytes of a container as the reader reads them, in order and
// each byte once, so that another digest is computed in the same pass.
#ifndef VEMO_UPGRADEFILE_BYTESINK_H_
#define VEMO_UPGRADEFILE_BYTESINK_H_

#include <cstddef>

namespace vemo {
namespace upgradeFile {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Bytes 0 up to the end of the last inner file, in reading order.
  virtual void Feed(const unsigned char* data, std::size_t size) = 0;
  // After a successful parse, once: up to layout::kTrailerSize bytes that
  // follow the last inner file (fewer at the end of the file, none when it
  // ends there).
  virtual void FeedFollowing(const unsigned char* data, std::size_t size) = 0;
};

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_BYTESINK_H_
