#include "tools/CommandDocs.h"

#include <cctype>
#include <cstring>

namespace vemo {
namespace tools {

namespace {

// The value words that name a path: the completion offers file names after
// such an option (directories alone after DIR), and nothing after one whose
// value is a number or a text.
bool NamesFile(const char* argument) {
  for (const char* word : {"FILE", "OUT", "KEY", "PATH"}) {
    if (std::strcmp(argument, word) == 0) return true;
  }
  return false;
}

std::string Join(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// A help text in scdoc, where *, _ and \ are markup.
std::string ScdText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '_' || c == '\\') out += '\\';
    out += c == '\n' ? ' ' : c;
  }
  return out;
}

// A synopsis in scdoc: options bold, the words that stand for a value
// (upper case) underlined, the rest as it is.
std::string ScdSynopsis(const std::string& usage) {
  std::string out;
  std::size_t i = 0;
  while (i < usage.size()) {
    const char c = usage[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
      out += c == '\n' ? ' ' : c;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < usage.size() &&
           (std::isalnum(static_cast<unsigned char>(usage[end])) ||
            usage[end] == '-' || usage[end] == '/')) {
      ++end;
    }
    const std::string word = usage.substr(i, end - i);
    bool upper = true;
    for (char w : word) {
      if (std::islower(static_cast<unsigned char>(w))) upper = false;
    }
    if (word[0] == '-') {
      out += "*" + word + "*";
    } else if (upper) {
      out += "_" + word + "_";
    } else {
      out += word;
    }
    i = end;
  }
  return out;
}

std::string ScdOption(const CommandOption& option) {
  std::string out;
  if (option.shortName != 0) {
    out += std::string("*-") + option.shortName + "*, ";
  }
  out += std::string("*--") + option.name + "*";
  if (option.argument != nullptr) {
    out += std::string(" _") + option.argument + "_";
  }
  return out + "\n\t" + ScdText(option.help) + "\n\n";
}

}  // namespace

std::string BashCompletion(const std::vector<const CommandSpec*>& commands) {
  std::vector<std::string> names;
  for (const CommandSpec* command : commands) names.push_back(command->name);
  names.push_back("help");
  std::string cases;
  for (const CommandSpec* command : commands) {
    std::vector<std::string> options;
    std::vector<std::string> dirs;
    std::vector<std::string> values;
    for (const CommandOption& option : command->options()) {
      const std::string name = std::string("--") + option.name;
      std::vector<std::string> forms = {name};
      if (option.shortName != 0) {
        forms.push_back(std::string("-") + option.shortName);
      }
      for (const std::string& form : forms) {
        options.push_back(form);
        if (option.argument == nullptr || NamesFile(option.argument)) continue;
        (std::strcmp(option.argument, "DIR") == 0 ? dirs : values)
            .push_back(form);
      }
    }
    cases += std::string("    ") + command->name + ")\n" + "      options=\"" +
             Join(options) + "\"\n" + "      dirs=\"" + Join(dirs) + "\"\n" +
             "      values=\"" + Join(values) + "\" ;;\n";
  }
  // compopt -o filenames quotes what it offers and ends a directory with
  // "/"; the replies are read a line each, so that a name with a space
  // stays one.
  return "# bash completion for upgrade-tool, made from its table of "
         "commands\n"
         "_upgrade_tool() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "  local prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
         "  local commands=\"" +
         Join(names) +
         "\"\n"
         "  local options dirs values\n"
         "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
         "    COMPREPLY=($(compgen -W \"$commands --help --version\" -- "
         "\"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  case \"${COMP_WORDS[1]}\" in\n"
         "    help)\n"
         "      [ \"$COMP_CWORD\" -eq 2 ] &&\n"
         "        COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
         "      return ;;\n" +
         cases +
         "    *) return ;;\n"
         "  esac\n"
         "  case \" $dirs \" in\n"
         "    *\" $prev \"*)\n"
         "      compopt -o filenames 2>/dev/null\n"
         "      mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n"
         "      return ;;\n"
         "  esac\n"
         "  case \" $values \" in\n"
         "    *\" $prev \"*) return ;;\n"
         "  esac\n"
         "  if [[ \"$cur\" == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$options --help --version\" -- "
         "\"$cur\"))\n"
         "  else\n"
         "    compopt -o filenames 2>/dev/null\n"
         "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
         "  fi\n"
         "}\n"
         "complete -F _upgrade_tool upgrade-tool\n";
}

std::string ManSections(const std::vector<const CommandSpec*>& commands) {
  std::string out = "# COMMANDS\n\n";
  for (const CommandSpec* command : commands) {
    std::string summary = command->summary;
    summary[0] =
        static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    out += std::string("*") + command->name + "* " +
           ScdSynopsis(command->usage) + "\n\t" + ScdText(summary) + ".\n\n";
  }
  out += "Run *upgrade-tool help* _COMMAND_ for a command's whole help.\n\n";
  out += "# OPTIONS\n\nEvery command takes these:\n\n";
  out +=
      ScdOption({"help", 'h', nullptr,
                 "Shows the help of the program or of the command.", nullptr});
  out += ScdOption({"version", 0, nullptr,
                    "Prints the version and the commit the tool was built "
                    "from.",
                    nullptr});
  for (const CommandSpec* command : commands) {
    const std::vector<CommandOption> options = command->options();
    if (options.empty()) continue;
    out += std::string("## ") + command->name + "\n\n";
    for (const CommandOption& option : options) out += ScdOption(option);
  }
  return out;
}

}  // namespace tools
}  // namespace vemo
