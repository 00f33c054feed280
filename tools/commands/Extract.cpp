// upgrade-tool extract: verifies a container and copies one inner file out.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "tools/StandardStreams.h"
#include "tools/TerminalProgress.h"
#include "tools/ToolText.h"
#include "tools/commands/CommandSupport.h"
#include "tools/commands/Commands.h"
#include "upgradeFile/UpgradeFile.h"

namespace vemo {
namespace tools {

namespace {
using vemo::upgradeFile::UpgradeFile;

// Why the device's rules refuse `dest` as a destination, as the reader
// checks it; empty when none of them does (the failure lies elsewhere).
std::string DestinationRefusal(const std::string& dest) {
  struct stat st;
  // lstat looks at the name itself, so a symbolic link is seen as a link and not as its target. A
  // path that does not exist gives no reason here, and the caller then shows the reader's error
  // alone.
  if (::lstat(dest.c_str(), &st) != 0) return std::string();
  if (S_ISLNK(st.st_mode)) {
    return "DEST is a symbolic link; extract never writes through one";
  }
  if (S_ISDIR(st.st_mode)) {
    return "DEST is a directory; extract writes a regular file: name the "
           "file to write";
  }
  // Links and directories have had their own texts by now, so this catches the rest, such as
  // FIFOs, sockets and device nodes.
  if (!S_ISREG(st.st_mode)) return "DEST is not a regular file";
  if (st.st_uid != ::geteuid()) {
    return "DEST belongs to another user; extract replaces only its own "
           "files";
  }
  // A file with a single name has a link count of 1; at 2 or more, another name shares the same
  // data.
  if (st.st_nlink > 1) {
    return "DEST has other hard links; extract would change them too";
  }
  return std::string();
}

const char kExtractAbout[] =
    "Verifies CONTAINER as the device does, then copies the payload of inner\n"
    "file INDEX (0 is the first; decimal or 0x-hexadecimal) to DEST, created\n"
    "with mode 0755 less the umask or truncated if it exists. As on the\n"
    "device, a DEST that is a symbolic link, not a regular file, another\n"
    "user's or hard-linked is refused untouched. Nothing is extracted from a\n"
    "container that does not verify. A CONTAINER of - is standard input, a\n"
    "DEST of - standard output, written once the inner file has verified.\n";

const char kExtractNotes[] =
    "Exit status: 0 extracted; 1 invalid container or failed extraction (the\n"
    "reader's error on standard error); 2 usage error, a CONTAINER that is\n"
    "missing, unreadable or not a regular file, or a DEST in a folder that\n"
    "does not exist.\n";

struct ExtractRequest {
  bool verbose = false;
  bool quiet = false;
};

// The options hold pointers into `request`, so it must outlive the parsing that writes through
// them.
std::vector<CommandOption> Options(ExtractRequest* request) {
  return {VerboseOption(&request->verbose), QuietOption(&request->quiet)};
}

// The local request only gives Options fields to point at and is gone on return, so these options
// can describe the command but must not be used to store values.
std::vector<CommandOption> DescribedOptions() {
  ExtractRequest unused;
  return Described(Options(&unused));
}

}  // namespace

// Works from cheap refusals to costly ones: command line, streams, paths, then the full parse, and
// only then the index and the copy, since the inner file count is judged after the container has
// verified.
int ExtractMain(int argc, char** argv) {
  const std::string kCommand = "extract";
  ExtractRequest request;
  std::vector<std::string> operands;
  const int status = ReadCommandLine(argc, argv, kExtractCommand,
                                     Options(&request), CollectInto(&operands));
  if (status != kGoOn) return status;
  const bool verbose = request.verbose;
  const bool quiet = request.quiet;
  if (verbose && quiet) return Usage(kCommand, kVerboseWithQuiet);
  if (operands.size() != 3) {
    return Usage(kCommand, "expects CONTAINER INDEX DEST");
  }
  std::uint64_t index = 0;
  std::string error;
  // The upper limit makes the later cast to 32 bits lossless: 0xFFFFFFFF is accepted, 0x100000000
  // is refused as a usage error.
  if (!ParseNumber(operands[1], 0xFFFFFFFFu, &index, &error)) {
    return Usage(kCommand, "INDEX " + error);
  }
  // `container` and `dest` name the files in every text; `path` and
  // `written` are what is opened.
  const std::string& container = operands[0];
  const std::string& dest = operands[2];
  StandardInput input;
  StandardOutput output;
  // Each stream is set up only when its operand is the standard stream name. A failure here exits
  // with 1, unlike the refused paths below, which exit with 2.
  if ((container == kStandardStreamName && !input.Take(&error)) ||
      (dest == kStandardStreamName && !output.Make(&error))) {
    std::cerr << "upgrade-tool extract: " << error << "\n";
    return kExitInvalid;
  }
  const std::string path =
      container == kStandardStreamName ? input.path() : container;
  const std::string written =
      dest == kStandardStreamName ? output.path() : dest;
  if (!CheckInputFile(path, &error) || !CheckOutputFolder(written, &error)) {
    std::cerr << "upgrade-tool extract: " << error << "\n";
    return kExitUsage;
  }
  UpgradeFile reader;
  reader.SetProgressSink(ProgressSinkFor(verbose));
  struct stat st;
  // The size is 0 when stat fails. No signature is checked here, so the last argument is null
  // where inspect passes its container digest.
  TerminalProgress progress(kCommand,
                            ::stat(path.c_str(), &st) == 0 ? st.st_size : 0,
                            quiet || verbose, nullptr);
  reader.SetByteSink(&progress);
  const bool valid = reader.ParseFile(path);
  // Ends the progress display before any error text goes to standard error.
  progress.End();
  if (!valid) {
    std::cerr << "upgrade-tool extract: " << container << ": "
              << ExplainParseFailure(reader) << "\n";
    return kExitInvalid;
  }
  // With 5 inner files, indexes 0 to 4 pass and 5 is refused.
  if (index >= reader.InnerFileCount()) {
    std::cerr << "upgrade-tool extract: " << container << ": no inner file "
              << index << ": it holds " << reader.InnerFileCount()
              << ", numbered from 0 ("
              << "Invalid offset"
              << ")\n";
    return kExitInvalid;
  }
  // The reader decides whether the destination is acceptable; DestinationRefusal runs only after a
  // failure, to put a reason into words. Without one, the message names the container instead of
  // DEST.
  if (!reader.ExtractFile(static_cast<std::uint32_t>(index), written)) {
    const std::string why = DestinationRefusal(written);
    std::cerr << "upgrade-tool extract: "
              << (why.empty()
                      ? container + ": " + reader.ErrorMessage()
                      : dest + ": " + why + " (" + reader.ErrorMessage() + ")")
              << "\n";
    return kExitInvalid;
  }
  // Only a verified inner file reaches standard output, and only whole.
  if (dest == kStandardStreamName && !output.Deliver(&error)) {
    std::cerr << "upgrade-tool extract: " << error << "\n";
    return kExitInvalid;
  }
  return kExitOk;
}

// The initialisers are positional and must keep the order of CommandSpec's fields. ExtractMain can
// use this object above its definition because Commands.h declares it extern.
const CommandSpec kExtractCommand = {
    "extract",
    "verify a container and copy one inner file out",
    "[-v|-q] CONTAINER INDEX DEST",
    kExtractAbout,
    kExtractNotes,
    DescribedOptions,
    ExtractMain,
};

}  // namespace tools
}  // namespace vemo
