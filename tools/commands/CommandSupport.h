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

constexpr int kExitOk = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;

// Prints the usage error of `command` on standard error; returns kExitUsage.
int Usage(const std::string& command, const std::string& message);

// What ReadCommandLine returns when the command is to go on.
constexpr int kGoOn = -1;

// Reads the command line of `command` (argv[0] is its name) with
// `options`, the command's own bound to their targets. Returns kGoOn when
// the command is to go on, or the exit status to end with: kExitOk once the
// help or the version is printed, the usage status for a refused argument,
// which `jsonFailure` also prints as PrintJsonFailure does.
int ReadCommandLine(int argc, char** argv, const CommandSpec& command,
                    const std::vector<CommandOption>& options,
                    const OperandHandler& onOperand, bool jsonFailure = false);

// The --verbose and --quiet of the commands that read or write whole
// containers.
CommandOption VerboseOption(bool* verbose);
CommandOption QuietOption(bool* quiet);
// Their refusal together: one asks for the reader's lines, the other for
// silence.
extern const char kVerboseWithQuiet[];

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

// Refused input, which exits with kExitUsage: a file to read that cannot
// be opened or is not a regular file, and an output whose folder is not
// there. False with *error
// saying why.
bool CheckInputFile(const std::string& path, std::string* error);
bool CheckOutputFolder(const std::string& path, std::string* error);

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
