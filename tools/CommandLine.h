// The command line of every upgrade-tool command, read with getopt_long:
// "--name VALUE", "--name=VALUE", "-x VALUE", "-h" and "--help" everywhere,
// and "--" before operands that begin with "-". Options and operands are
// handed over in the order given, so that an option can apply to the
// operand after it. An unknown option, a missing value and an option given
// twice (unless it is marked repeatable) are refused.
//
// Each command describes itself once, as a CommandSpec and its
// CommandOptions: the parser, the help, the bash completion and the man
// page's COMMANDS and OPTIONS are all made from that description.
#ifndef VEMO_TOOLS_COMMANDLINE_H_
#define VEMO_TOOLS_COMMANDLINE_H_

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace vemo {
namespace tools {

// What an option does with its value ("" for an option that takes none).
// It refuses the value by returning false with *error set.
using OptionAction =
    std::function<bool(const std::string& value, std::string* error)>;

struct CommandOption {
  const char* name;         // long name, without the dashes
  char shortName;           // 0 for none
  const char* argument;     // the value's word ("FILE"); nullptr: takes none
  const char* help;         // one paragraph; the help and the man page wrap it
  OptionAction action;      // unset in a description (see Described)
  bool repeatable = false;  // may be given more than once
  const char* heading = nullptr;  // a group of the help starts here
};

// Actions for the common targets.
OptionAction SetFlag(bool* flag);
OptionAction SetText(std::string* text);
OptionAction AddText(std::vector<std::string>* texts);

// `options` without their actions: names and help only, for the table of
// commands, which outlives the targets the actions were bound to.
std::vector<CommandOption> Described(std::vector<CommandOption> options);

// One command, as the program's help, its own help, the completion and the
// man page show it.
struct CommandSpec {
  const char* name;
  const char* summary;  // one line, lower case, no full stop
  const char* usage;    // what follows "upgrade-tool NAME "; "\n" between lines
  const char* about;    // the help's paragraphs before the options
  const char* notes;    // and after them ("" for none)
  std::vector<CommandOption> (*options)();  // Described
  int (*main)(int argc, char** argv);       // argv[0] is the command's name
};

// The help of `command`: its usage, about, options with -h and --version
// after them, and notes.
std::string HelpText(const CommandSpec& command);

enum class CommandLineResult {
  kParsed,   // every argument was handed over
  kHelp,     // -h or --help came; what followed it was not read
  kVersion,  // --version came; what followed it was not read
  kRefused,  // *error says why
};

using OperandHandler =
    std::function<bool(const std::string& operand, std::string* error)>;

// Reads args[1..] (args[0] is the command's name), calling each option's
// action and `onOperand` in the order given.
CommandLineResult ParseCommandLine(const std::vector<std::string>& args,
                                   const std::vector<CommandOption>& options,
                                   const OperandHandler& onOperand,
                                   std::string* error);

// Whether args[1..] hold "--json" before any "--": a command line refused
// before its options are read still asks for its failure in JSON.
bool AsksForJson(const std::vector<std::string>& args);

// "upgrade-tool COMMAND: MESSAGE" and where to find the help, on `err`.
void PrintUsageError(const std::string& command, const std::string& message,
                     std::ostream& err);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_COMMANDLINE_H_
