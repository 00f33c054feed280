#include "tools/ToolVersion.h"

namespace vemo {
namespace tools {

std::string VersionLine() {
  return std::string("upgrade-tool ") + kToolVersion + " (commit " +
         kToolCommit + ")";
}

}  // namespace tools
}  // namespace vemo
