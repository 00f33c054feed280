// The upgrade-tool commands, each described once: its name, summary, help
// and options, and its main, which gets argv from the command's name on
// (argv[0] is the command) and returns the exit status: 0 success, 1 an
// invalid container or a failed operation on one, 2 a usage error or
// refused input.
#ifndef VEMO_TOOLS_COMMANDS_COMMANDS_H_
#define VEMO_TOOLS_COMMANDS_COMMANDS_H_

#include <vector>

#include "tools/CommandLine.h"
#include "tools/rehearse/RehearseOptions.h"  // kRehearseCommand

namespace vemo {
namespace tools {

extern const CommandSpec kPackCommand;
extern const CommandSpec kInspectCommand;
extern const CommandSpec kKeygenCommand;
extern const CommandSpec kSignCommand;
extern const CommandSpec kTrustedKeysCommand;
extern const CommandSpec kExtractCommand;

// Every command, in the order the program's help lists them. A new command
// is its own file, its CommandSpec declared above, and a row in
// AllCommands.
const std::vector<const CommandSpec*>& AllCommands();

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_COMMANDS_COMMANDS_H_
