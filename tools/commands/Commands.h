// The mains of the upgrade-tool commands. Each gets argv from the command's
// name on (argv[0] is the command) and returns the exit status: 0 success,
// 1 an invalid container or a failed operation on one, 2 a usage error or
// refused input.
#ifndef VEMO_TOOLS_COMMANDS_COMMANDS_H_
#define VEMO_TOOLS_COMMANDS_COMMANDS_H_

namespace vemo {
namespace tools {

int PackMain(int argc, char** argv);
int InspectMain(int argc, char** argv);
int KeygenMain(int argc, char** argv);
int SignMain(int argc, char** argv);
int TrustedKeysMain(int argc, char** argv);
int ExtractMain(int argc, char** argv);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_COMMANDS_COMMANDS_H_
