#include "tools/CommandLine.h"

#include <getopt.h>

namespace vemo {
namespace tools {

namespace {

// getopt_long's code for an option is kFirstCode plus its index, above
// every character a short option can be.
constexpr int kFirstCode = 256;
constexpr int kHelpCode = 'h';
constexpr int kVersionCode = 'V';

// The option as written, without a value joined by "=".
std::string OptionText(const char* arg) {
  std::string text = arg;
  if (text.compare(0, 2, "--") == 0) {
    const std::string::size_type equals = text.find('=');
    if (equals != std::string::npos) text.resize(equals);
  }
  return text;
}

}  // namespace

// The option string begins with "-", which makes getopt_long return each
// operand in place (as code 1) instead of moving operands to the end, and
// then ":", which tells a missing value (':') from an unknown option ('?').
// getopt_long keeps its state in globals: optind = 0 starts a fresh scan,
// and opterr = 0 leaves the messages to the caller.
CommandLineResult ParseCommandLine(const std::vector<std::string>& args,
                                   const std::vector<CommandOption>& options,
                                   const OptionHandler& onOption,
                                   const OperandHandler& onOperand,
                                   std::string* error) {
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  const int argc = static_cast<int>(copies.size());

  std::string shortOptions = "-:h";
  std::vector<option> longOptions;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const int argument =
        options[i].takesValue ? required_argument : no_argument;
    longOptions.push_back(
        {options[i].name, argument, nullptr, kFirstCode + static_cast<int>(i)});
    if (options[i].shortName != 0) {
      shortOptions += options[i].shortName;
      if (options[i].takesValue) shortOptions += ':';
    }
  }
  longOptions.push_back({"help", no_argument, nullptr, kHelpCode});
  longOptions.push_back({"version", no_argument, nullptr, kVersionCode});
  longOptions.push_back({nullptr, 0, nullptr, 0});

  // A repeated option is refused rather than letting the last one win
  // silently: "--key a --key b" is more likely a slip than a choice.
  std::vector<bool> seen(options.size(), false);
  optind = 0;
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, argv.data(), shortOptions.c_str(),
                                 longOptions.data(), nullptr);
    if (code == -1) break;
    if (code == kHelpCode) return CommandLineResult::kHelp;
    if (code == kVersionCode) return CommandLineResult::kVersion;
    if (code == '?' || code == ':') {
      // A short option's letter is optopt; argv[optind - 1] may then be a
      // cluster of them ("-vx").
      const bool isShort =
          optopt > 0 && optopt < kFirstCode && argv[optind - 1][1] != '-';
      const std::string text =
          isShort ? std::string("-") + static_cast<char>(optopt)
                  : OptionText(argv[optind - 1]);
      if (code == ':') {
        *error = "option '" + text + "' needs a value";
      } else if (optopt >= kFirstCode || optopt == kHelpCode ||
                 optopt == kVersionCode) {
        *error = "option '" + text + "' takes no value";  // "--json=x"
      } else {
        *error = "unknown option '" + text + "'";
      }
      return CommandLineResult::kRefused;
    }
    const std::string value = optarg != nullptr ? optarg : "";
    bool handled = false;
    if (code == 1) {
      handled = onOperand(value, error);
    } else {
      std::size_t index = static_cast<std::size_t>(code - kFirstCode);
      if (code < kFirstCode) {  // a short name
        for (index = 0; options[index].shortName != code; ++index) {
        }
      }
      if (seen[index] && !options[index].repeatable) {
        *error = "option '--" + std::string(options[index].name) +
                 "' is given twice";
        return CommandLineResult::kRefused;
      }
      seen[index] = true;
      handled = onOption(index, value, error);
    }
    if (!handled) return CommandLineResult::kRefused;
  }
  // After "--": operands only.
  for (int i = optind; i < argc; ++i) {
    if (!onOperand(argv[i], error)) return CommandLineResult::kRefused;
  }
  return CommandLineResult::kParsed;
}

bool AsksForJson(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") return false;
    if (args[i] == "--json") return true;
  }
  return false;
}

void PrintUsageError(const std::string& command, const std::string& message,
                     std::ostream& err) {
  err << "upgrade-tool " << command << ": " << message << "\n"
      << "Try 'upgrade-tool " << command << " --help'.\n";
}

}  // namespace tools
}  // namespace vemo
