// The tools' version: the project's version and the commit they were built
// from ("unknown" when built outside a git tree), as `--version` prints them
// and the JSON outputs carry them.
#ifndef VEMO_TOOLS_TOOLVERSION_H_
#define VEMO_TOOLS_TOOLVERSION_H_

#include <string>

namespace vemo {
namespace tools {

extern const char kToolVersion[];
extern const char kToolCommit[];

// "upgrade-tool VERSION (commit COMMIT)", with no newline.
std::string VersionLine();

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_TOOLVERSION_H_
