// upgrade-tool: builds, checks and unpacks upgrade containers on the host.
// It verifies with the very reader the device runs, so a container that
// passes `inspect` here passes on the device.
//
// Exit status everywhere: 0 success, 1 an invalid container or a failed
// operation on one, 2 a usage error or refused input.

#include <cstdio>
#include <iostream>
#include <string>

#include "tools/CommandDocs.h"
#include "tools/ToolVersion.h"
#include "tools/commands/CommandSupport.h"
#include "tools/commands/Commands.h"

namespace vemo {
namespace tools {
namespace {

bool IsHelp(const std::string& arg) { return arg == "-h" || arg == "--help"; }

// What the build makes from the table of commands, and the list of their
// names for scripts that go through every command; not in the help, as no
// user needs it.
int Describe(int argc, char** argv) {
  const std::string what = argc == 3 ? argv[2] : "";
  if (what == "completion") {
    std::cout << BashCompletion(AllCommands());
  } else if (what == "man") {
    std::cout << ManSections(AllCommands());
  } else if (what == "commands") {
    for (const CommandSpec* command : AllCommands()) {
      std::cout << command->name << "\n";
    }
  } else {
    std::cerr << "upgrade-tool --describe: completion, man or commands\n";
    return kExitUsage;
  }
  return kExitOk;
}

void PrintProgramHelp(std::ostream& out) {
  out << "Usage: upgrade-tool COMMAND [ARGUMENT]...\n"
         "\n"
         "Builds and checks upgrade containers with the same reader the "
         "device\nruns.\n"
         "\n"
         "Commands:\n";
  char line[120];
  for (const CommandSpec* command : AllCommands()) {
    std::snprintf(line, sizeof line, "  %-13s%s\n", command->name,
                  command->summary);
    out << line;
  }
  out << "\n"
         "Run 'upgrade-tool help COMMAND' (or 'upgrade-tool COMMAND --help')\n"
         "for the arguments of a command, 'upgrade-tool --version' for the\n"
         "version and the commit the tool was built from.\n"
         "\n"
         "Exit status: 0 success; 1 invalid container or failed operation;\n"
         "2 usage error or refused input.\n";
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    PrintProgramHelp(std::cerr);
    return kExitUsage;
  }
  std::string name = argv[1];
  if (name == "--version") {
    std::cout << VersionLine() << "\n";
    return kExitOk;
  }
  if (name == "--describe") return Describe(argc, argv);
  // "help COMMAND" is that command's "--help".
  char helpOption[] = "--help";
  char* helpArgs[] = {argc > 2 ? argv[2] : nullptr, helpOption, nullptr};
  if (name == "help" && argc > 3) {
    std::cerr << "upgrade-tool help: expects at most one COMMAND\n";
    return kExitUsage;
  }
  const bool helpOnCommand = name == "help" && argc == 3;
  if (helpOnCommand) name = argv[2];
  // "help help" is the program's help: help is a command of its own.
  if (name == "help" || (!helpOnCommand && IsHelp(name))) {
    PrintProgramHelp(std::cout);
    return kExitOk;
  }
  for (const CommandSpec* command : AllCommands()) {
    if (name != command->name) continue;
    if (helpOnCommand) return command->main(2, helpArgs);
    return command->main(argc - 1, argv + 1);
  }
  std::cerr << "upgrade-tool: unknown command '" << name << "'\n"
            << "Try 'upgrade-tool --help'.\n";
  return kExitUsage;
}

}  // namespace
}  // namespace tools
}  // namespace vemo

int main(int argc, char** argv) { return vemo::tools::Main(argc, argv); }
