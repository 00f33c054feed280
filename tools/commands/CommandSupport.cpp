#include "tools/commands/CommandSupport.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>

#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "tools/JsonWriter.h"
#include "tools/RegularFile.h"
#include "tools/ToolText.h"
#include "tools/ToolVersion.h"
#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/SignatureTrailer.h"

namespace vemo {
namespace tools {

int Usage(const std::string& command, const std::string& message) {
  PrintUsageError(command, message, std::cerr);
  return kExitUsage;
}

int ReadCommandLine(int argc, char** argv, const CommandSpec& command,
                    const std::vector<CommandOption>& options,
                    const OperandHandler& onOperand, bool jsonFailure) {
  std::string error;
  switch (ParseCommandLine(std::vector<std::string>(argv, argv + argc), options,
                           onOperand, &error)) {
    case CommandLineResult::kHelp:
      std::cout << HelpText(command);
      return kExitOk;
    case CommandLineResult::kVersion:
      std::cout << VersionLine() << "\n";
      return kExitOk;
    case CommandLineResult::kRefused:
      if (jsonFailure) PrintJsonFailure(kExitUsage, error);
      return Usage(command.name, error);
    case CommandLineResult::kParsed:
      break;
  }
  return kGoOn;
}

CommandOption VerboseOption(bool* verbose) {
  return {"verbose", 'v', nullptr,
          "the reader's progress lines, on standard error, in place of the "
          "progress line",
          SetFlag(verbose)};
}

const char kVerboseWithQuiet[] =
    "--verbose (-v) and --quiet (-q) cannot be given together";

CommandOption QuietOption(bool* quiet) {
  return {"quiet", 'q', nullptr,
          "no progress line for a container over 64 MiB (shown on standard "
          "error when it is a terminal)",
          SetFlag(quiet)};
}

// Opening the file once before the command's work tells a file that is
// not there, not readable or not a regular file from a container that does
// not verify.
bool CheckInputFile(const std::string& path, std::string* error) {
  base::ScopedFd fd;
  struct stat st;
  return OpenRegular(path, 0, &fd, &st, error);
}

bool CheckOutputFolder(const std::string& path, std::string* error) {
  const std::string::size_type slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    *error = base::SysError("No folder " + folder + " for " + path);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = base::SysError("No folder " + folder + " for " + path, ENOTDIR);
    return false;
  }
  return true;
}

// For commands whose operands are only collected.
OperandHandler CollectInto(std::vector<std::string>* operands) {
  // The lambda holds the bare pointer, so the vector must outlive the handler. It accepts any
  // number of operands; the command checks the count.
  return [operands](const std::string& operand, std::string*) {
    operands->push_back(operand);
    return true;
  };
}

// What --product and --security-version of pack and sign ask for; false,
// with *error, when either is missing or not what a trailer holds.
bool ReadRelease(const std::string& product, const std::string& version,
                 ContainerWriter::Release* release, std::string* error) {
  if (product.empty() || version.empty()) {
    *error = "a signature needs --product TEXT and --security-version N";
    return false;
  }
  // && stops at the first failure. With a valid product and a bad version, release->product is
  // already set when this returns false, so use *release only on true.
  return ReadProduct(product, &release->product, error) &&
         ReadSecurityVersion("--security-version", version,
                             &release->securityVersion, error);
}

void DrawProgressOf(ContainerWriter* writer, TerminalProgress* progress) {
  writer->SetProgress(
      [progress](std::uint64_t size, std::uint64_t done, std::uint64_t work) {
        progress->Advance(size, done, work);
      });
}

bool ReadProduct(const std::string& text, upgradeFile::ProductId* product,
                 std::string* error) {
  if (upgradeFile::MakeProductId(text, product)) return true;
  *error = "--product: 1 to 16 printable ASCII characters";
  return false;
}

bool ReadSecurityVersion(const std::string& option, const std::string& text,
                         std::uint32_t* version, std::string* error) {
  std::uint64_t number = 0;
  // The limit of 0xFFFFFFFF lets the 64-bit number narrow to 32 bits without loss.
  if (!ParseNumber(text, 0xFFFFFFFFu, &number, error)) {
    *error = option + " " + *error;
    return false;
  }
  *version = static_cast<std::uint32_t>(number);
  return true;
}

void PrintJsonFailure(int exitStatus, const std::string& message) {
  std::string text;
  JsonWriter json(&text);
  json.BeginObject();
  WriteVersionMembers(&json);
  json.Key("exitStatus").Number(exitStatus).Text("error", message);
  json.EndObject();
  std::cout << text << "\n";
  std::cout.flush();
}

namespace {

void ProgressToStandardError(const char* line) { std::fputs(line, stderr); }

// The reader's texts are the device's and say little of where: the same
// "Header MD5 check failed" stands for the container header and for any
// payload. These are the words a release engineer needs beside them.
std::string InnerFileCheck(const std::string& readerText) {
  // These are exact matches on the reader's wording: if a text changes there, this still compiles
  // but returns the empty string, and the message says only "does not verify".
  if (readerText == "Header MD5 check failed") {
    return "its payload's MD5 does not match the digest in its header";
  }
  if (readerText == "Unable to parse inner header") {
    return "its header's identity field is not an inner file header's";
  }
  if (readerText == "Unable to read inner file header") {
    return "its header is cut short by the end of the container, or its "
           "size runs past the last 32-bit offset";
  }
  if (readerText == "Unable to read bytes") {
    return "the container ends inside its payload";
  }
  return std::string();
}

}  // namespace

upgradeFile::ProgressSink ProgressSinkFor(bool verbose) {
  return verbose ? ProgressToStandardError : upgradeFile::NoProgress;
}

std::string ExplainParseFailure(const upgradeFile::UpgradeFile& reader) {
  const std::string& readerText = reader.ErrorMessage();
  std::string words;
  if (!reader.Information().headerParsed) {
    if (readerText == "Unable to read header bytes") {
      words = "the container is shorter than its header (" +
              std::to_string(upgradeFile::layout::kHeaderSize) + " bytes)";
    } else if (readerText == "Unable to parse header") {
      // Its MD5 is the one check a whole container header can fail.
      words = "the container header's MD5 does not match its bytes";
    }
  } else {
    // The count of inner files doubles as the number of the failing one: at a count of 2, files 0
    // and 1 are in and the message names inner file 2.
    const std::size_t index = reader.InnerFileCount();
    const std::string check = InnerFileCheck(readerText);
    words = "inner file " + std::to_string(index) + ": " +
            (check.empty() ? std::string("does not verify") : check);
  }
  // Only an unrecognised container header error leaves this empty; the reader's text then stands
  // alone, without parentheses.
  if (words.empty()) return readerText;
  return words + " (" + readerText + ")";
}

}  // namespace tools
}  // namespace vemo
