#include "base/SysError.h"

#include <cerrno>
#include <cstring>

namespace vemo {
namespace base {

std::string SysError(const std::string& what) { return SysError(what, errno); }

// strerror rather than strerror_r: the texts are made on one thread at a
// time, and strerror's text is the same on every C library variant, where
// strerror_r has two incompatible signatures.
std::string SysError(const std::string& what, int error) {
  return what + ": error: " + std::strerror(error);
}

}  // namespace base
}  // namespace vemo
