// The one wording of a failed system call across the project:
// "<what>: error: <strerror text>". Callers name the operation and its
// object in `what` ("Couldn't open /x", "mkdir /x").
#ifndef VEMO_BASE_SYSERROR_H_
#define VEMO_BASE_SYSERROR_H_

#include <string>

namespace vemo {
namespace base {

// With the current errno.
std::string SysError(const std::string& what);

// With an error number saved earlier.
std::string SysError(const std::string& what, int error);

}  // namespace base
}  // namespace vemo

#endif  // VEMO_BASE_SYSERROR_H_
