#include "tools/CommandLine.h"

#include <getopt.h>

#include <sstream>

namespace vemo {
namespace tools {

namespace {

// getopt_long's code for an option is kFirstCode plus its index, above
// every character a short option can be.
constexpr int kFirstCode = 256;
constexpr int kHelpCode = 'h';
constexpr int kVersionCode = 'V';

constexpr std::size_t kHelpColumn = 22;
constexpr std::size_t kHelpWidth = 78;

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
    const bool takesValue = options[i].argument != nullptr;
    longOptions.push_back({options[i].name,
                           takesValue ? required_argument : no_argument,
                           nullptr, kFirstCode + static_cast<int>(i)});
    if (options[i].shortName != 0) {
      shortOptions += options[i].shortName;
      if (takesValue) shortOptions += ':';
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
      const CommandOption& found = options[index];
      if (seen[index] && !found.repeatable) {
        *error = "option '--" + std::string(found.name) + "' is given twice";
        return CommandLineResult::kRefused;
      }
      seen[index] = true;
      handled = found.action(value, error);
    }
    if (!handled) return CommandLineResult::kRefused;
  }
  // After "--": operands only.
  for (int i = optind; i < argc; ++i) {
    if (!onOperand(argv[i], error)) return CommandLineResult::kRefused;
  }
  return CommandLineResult::kParsed;
}

OptionAction SetFlag(bool* flag) {
  return [flag](const std::string&, std::string*) {
    *flag = true;
    return true;
  };
}

OptionAction SetText(std::string* text) {
  return [text](const std::string& value, std::string*) {
    *text = value;
    return true;
  };
}

OptionAction AddText(std::vector<std::string>* texts) {
  return [texts](const std::string& value, std::string*) {
    texts->push_back(value);
    return true;
  };
}

std::vector<CommandOption> Described(std::vector<CommandOption> options) {
  for (CommandOption& option : options) option.action = nullptr;
  return options;
}

// Options are listed as "  -x, --name ARG" with the help from column 22,
// on the next line when the name is longer, wrapped before column 79.
std::string HelpText(const CommandSpec& command) {
  std::string text = std::string("Usage: upgrade-tool ") + command.name + " ";
  for (const char* c = command.usage; *c != 0; ++c) {
    text += *c;
    if (*c == '\n') text += "           ";  // under the command's name
  }
  text += "\n\n";
  text += command.about;
  std::vector<CommandOption> options = command.options();
  options.push_back({"help", 'h', nullptr, "show this help", nullptr});
  options.push_back({"version", 0, nullptr,
                     "show the version and the commit built from", nullptr});
  for (const CommandOption& option : options) {
    if (option.heading != nullptr) {
      text += "\n" + std::string(option.heading) + ":\n";
    } else if (&option == &options.front()) {
      text += "\n";
    }
    std::string line = "  ";
    if (option.shortName != 0) {
      line += std::string("-") + option.shortName + ", ";
    }
    line += std::string("--") + option.name;
    if (option.argument != nullptr) line += std::string(" ") + option.argument;
    line += line.size() < kHelpColumn
                ? std::string(kHelpColumn - line.size(), ' ')
                : "\n" + std::string(kHelpColumn, ' ');
    std::istringstream words(option.help);
    std::string word;
    std::size_t column = kHelpColumn;
    bool first = true;
    while (words >> word) {
      if (!first && column + 1 + word.size() > kHelpWidth) {
        line += "\n" + std::string(kHelpColumn, ' ');
        column = kHelpColumn;
      } else if (!first) {
        line += ' ';
        ++column;
      }
      line += word;
      column += word.size();
      first = false;
    }
    text += line + "\n";
  }
  if (*command.notes != 0) {
    text += "\n";
    text += command.notes;
  }
  return text;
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
