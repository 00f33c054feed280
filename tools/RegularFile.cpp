#include "tools/RegularFile.h"

#include <fcntl.h>

#include <utility>

#include "base/SysError.h"

namespace vemo {
namespace tools {

// Opened without blocking, so that a FIFO or a device put in the file's
// place cannot hold the tool before it is refused.
bool OpenRegular(const std::string& path, int flags, base::ScopedFd* fd,
                 struct stat* st, std::string* error) {
  base::ScopedFd opened(::open(
      path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
  if (!opened.valid() || ::fstat(opened.get(), st) != 0) {
    *error = base::SysError("Couldn't open " + path);
    return false;
  }
  if (!S_ISREG(st->st_mode)) {
    *error = path + " is not a regular file";
    return false;
  }
  *fd = std::move(opened);
  return true;
}

}  // namespace tools
}  // namespace vemo
