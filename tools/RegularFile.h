// Opening a file a command reads whole (a key file, a scenario list).
#ifndef VEMO_TOOLS_REGULARFILE_H_
#define VEMO_TOOLS_REGULARFILE_H_

#include <sys/stat.h>

#include <string>

#include "base/ScopedFd.h"

namespace vemo {
namespace tools {

// Opens `path` for reading (with `flags` added, O_NOFOLLOW say) and accepts
// only a regular file. Returns true with the descriptor in *fd and its
// status in *st; on false *error says why and *fd is left as it was.
bool OpenRegular(const std::string& path, int flags, base::ScopedFd* fd,
                 struct stat* st, std::string* error);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_REGULARFILE_H_
