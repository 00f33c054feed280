// What the upgrade-tool commands share: their exit statuses, reading a
// command line with its help, and the release a signature binds to.
#ifndef VEMO_TOOLS_COMMANDS_COMMANDSUPPORT_H_
#define VEMO_TOOLS_COMMANDS_COMMANDSUPPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/CommandLine.h"
#include "tools/ContainerWriter.h"
#include "tools/TerminalProgress.h"
#include "upgradeFile/UpgradeFile.h"

namespace vemo {
namespace tools {

// Help lines shared by the commands, kept as literals so that each
// command's help stays one literal: --verbose and --quiet of those that
// read or write whole containers, and -h and --version.
#define VEMO_HELP_AND_VERSION_HELP         \
  "  -h, --help  show this help\n"          \
  "  --version   show the version and the commit built from\n"
#define VEMO_VERBOSE_HELP                                              \
  "  -v, --verbose  the reader's progress lines, on standard error, in\n" \
  "              place of the progress line\n"
#define VEMO_QUIET_HELP                                                  \
  "  -q, --quiet  no progress line for a container over 64 MiB (shown\n" \
  "              on standard error when it is a terminal)\n"

constexpr int kExitOk = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;

// Prints the usage error of `command` on standard error; returns kExitUsage.
int Usage(const std::string& command, const std::string& message);

// What ReadCommandLine returns when the command is to go on.
constexpr int kGoOn = -1;

// Reads the command line of `command` (argv[0] is its name). Returns kGoOn
// when the command is to go on, or the exit status to end with: kExitOk
// once `help` or the version is printed, the usage status for a refused
// argument, which `jsonFailure` also prints as PrintJsonFailure does.
int ReadCommandLine(int argc, char** argv, const std::string& command,
                    const char* help, const std::vector<CommandOption>& options,
                    const OptionHandler& onOption,
                    const OperandHandler& onOperand, bool jsonFailure = false);

// The JSON object of a failed --json command on standard output: the
// schema version, the tool's version and commit, the exit status and the
// error text.
void PrintJsonFailure(int exitStatus, const std::string& message);

// The reader's progress lines: none, or with --verbose on standard error,
// where they stay apart from the command's result.
upgradeFile::ProgressSink ProgressSinkFor(bool verbose);

// Why the last parse of `reader` failed, in the tool's words beside the
// reader's: which inner file and which check, or what of the container
// header; the reader's own text follows in parentheses.
std::string ExplainParseFailure(const upgradeFile::UpgradeFile& reader);

// Draws the advance of the writer's Write or Sign on `progress`, which must
// outlive them.
void DrawProgressOf(ContainerWriter* writer, TerminalProgress* progress);

// For commands whose operands are only collected.
OperandHandler CollectInto(std::vector<std::string>* operands);

// What --product and --security-version of pack and sign ask for; false,
// with *error, when either is missing or not what a trailer holds.
bool ReadRelease(const std::string& product, const std::string& version,
                 ContainerWriter::Release* release, std::string* error);
// Its two parts, also for inspect's --product and --min-security-version
// (`option` names the option in the error text). On false *error says why
// and the output is left as it was.
bool ReadProduct(const std::string& text, upgradeFile::ProductId* product,
                 std::string* error);
bool ReadSecurityVersion(const std::string& option, const std::string& text,
                         std::uint32_t* version, std::string* error);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_COMMANDS_COMMANDSUPPORT_H_
