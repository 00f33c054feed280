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
  virtual void Feed(const unsigned char* data, std::size_t size) = 0;
};

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_BYTESINK_H_
