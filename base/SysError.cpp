#include "base/SysError.h"

#include <cerrno>
#include <cstring>

namespace vemo {
namespace base {

std::string SysError(const std::string& what) { return SysError(what, errno); }

// strerror rather than strerror_r: the texts are made on one thread at a
// time, and strerror_r has two incompatible signatures across C libraries.
// The text itself is the C library's own and differs between them (glibc
// and musl word many errors differently), which is why the tests of the
// device program ask its C library for the wording (errno-text).
std::string SysError(const std::string& what, int error) {
  return what + ": error: " + std::strerror(error);
}

}  // namespace base
}  // namespace vemo
