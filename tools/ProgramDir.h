// Where upgrade-tool finds the programs a rehearsal puts in the simulated
// device (the stand-ins, the host upgrader, the emulator): found from the
// tool's own location, never from a path compiled in, so that an installed
// tree still works once moved and a build tree's copy needs no install.
#ifndef VEMO_TOOLS_PROGRAMDIR_H_
#define VEMO_TOOLS_PROGRAMDIR_H_

#include <string>

namespace vemo {
namespace tools {

// The installed libexec directory beside the running tool when it holds the
// stand-ins, else the tool's own directory (a build tree's bin/). Empty when
// /proc/self/exe cannot be read; the simulator then uses its default.
std::string ToolProgramDir();

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_PROGRAMDIR_H_
