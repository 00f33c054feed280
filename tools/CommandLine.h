// The command line of every upgrade-tool command, read with getopt_long:
// "--name VALUE", "--name=VALUE", "-x VALUE", "-h" and "--help" everywhere,
// and "--" before operands that begin with "-". Options and operands are
// handed to the caller in the order given, so that an option can apply to
// the operand after it. An unknown option, a missing value and an option
// given twice (unless it is marked repeatable) are refused.
#ifndef VEMO_TOOLS_COMMANDLINE_H_
#define VEMO_TOOLS_COMMANDLINE_H_

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace vemo {
namespace tools {

struct CommandOption {
  const char* name;  // long name, without the dashes
  char shortName;    // 0 for none
  bool takesValue;
  bool repeatable = false;  // may be given more than once
};

enum class CommandLineResult {
  kParsed,   // every argument was handed over
  kHelp,     // -h or --help came; what followed it was not read
  kVersion,  // --version came; what followed it was not read
  kRefused,  // *error says why
};

// `index` is the option's place in the list given to ParseCommandLine. A
// handler refuses an argument by returning false with *error set.
using OptionHandler = std::function<bool(
    std::size_t index, const std::string& value, std::string* error)>;
using OperandHandler =
    std::function<bool(const std::string& operand, std::string* error)>;

// Reads args[1..] (args[0] is the command's name).
CommandLineResult ParseCommandLine(const std::vector<std::string>& args,
                                   const std::vector<CommandOption>& options,
                                   const OptionHandler& onOption,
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
