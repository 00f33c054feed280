// upgrade-tool pack: writes a container from files.

#include <sodium/utils.h>

#include <cstdint>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tools/ContainerWriter.h"
#include "tools/KeyFiles.h"
#include "tools/ReplaceFile.h"
#include "tools/TerminalProgress.h"
#include "tools/ToolText.h"
#include "tools/commands/CommandSupport.h"
#include "tools/commands/Commands.h"

namespace vemo {
namespace tools {

namespace {

const char kPackHelp[] =
    "Usage: upgrade-tool pack [-q] -o OUT [HEADER OPTION]...\n"
    "           [[FILE OPTION]... FILE]...\n"
    "\n"
    "Writes the FILEs, in the order given (the first is inner file 0), as the\n"
    "container OUT. OUT is written to a temporary file in its directory and\n"
    "renamed into place once complete; when anything fails, OUT is left as it\n"
    "was and no temporary file remains.\n"
    "\n"
    "Container header options (each at most once, anywhere):\n"
    "  --word16 N          16-bit number\n"
    "  --text32 TEXT       at most 32 bytes\n"
    "  --text16 TEXT       at most 16 bytes\n"
    "  --text8a TEXT       at most 8 bytes\n"
    "  --number32a N       32-bit number\n"
    "  --text8b TEXT       at most 8 bytes\n"
    "  --text8c TEXT       at most 8 bytes\n"
    "  --number32b N       32-bit number\n"
    "\n"
    "Inner file options (each at most once per FILE; they apply to the next\n"
    "FILE only):\n"
    "  --file-number32a N  32-bit number\n"
    "  --file-number32b N  32-bit number\n"
    "  --file-text32 TEXT  at most 32 bytes\n"
    "\n"
    "Other options:\n"
    "  -o, --output OUT    the container to write (required)\n"
    "  --sign-key KEY      end OUT with a signature trailer made with the\n"
    "                      secret key file KEY (see sign)\n"
    "  --product TEXT      with --sign-key: the product OUT is made for, 1 to\n"
    "                      16 printable ASCII characters (required)\n"
    "  --security-version N  with --sign-key: OUT's security version\n"
    "                      (required; see sign)\n"
    "  -q, --quiet         no progress line for an OUT over 64 MiB (shown\n"
    "                      on standard error when it is a terminal)\n"
    "  --                  every later argument is a FILE\n"
    "  -h, --help          show this help\n"
    "  --version           show the version and the commit built from\n"
    "\n"
    "N is decimal or 0x-prefixed hexadecimal: 0 to 65535 for --word16, 0 to\n"
    "4294967295 for the others. TEXT is taken byte for byte and NUL-padded to\n"
    "its field. A field not given is 0, or all NUL bytes. Every option also\n"
    "takes the form --name=VALUE.\n"
    "\n"
    "Exit status: 0 when OUT was written; 2 when it was not, which is the\n"
    "case for a usage error, a TEXT longer than its field, N out of range, a\n"
    "missing, unreadable or non-regular FILE, more than 4294967295 payload\n"
    "bytes in all, an empty FILE last after other FILEs (the reader stops\n"
    "before it), a FILE that changes while it is packed, and a failure to\n"
    "write OUT.\n"
    "\n"
    "Example:\n"
    "  upgrade-tool pack -o ud-1.2.bin --text32 \"release 1.2\" --word16 0x102 "
    "\\\n"
    "      --file-text32 boot boot.img --file-number32a 7 kernel.img\n";

// One settable field: a text with its width, or a number with its maximum.
struct FieldOption {
  const char* name;
  std::string* text;
  std::uint16_t* word;
  std::uint32_t* number;
};

bool SetField(const FieldOption& option, const std::string& value,
              std::string* error) {
  if (option.text != nullptr) {
    // Widths are the writer's business; it refuses texts too long.
    *option.text = value;
    return true;
  }
  std::uint64_t max = option.word != nullptr ? 0xFFFFu : 0xFFFFFFFFu;
  std::uint64_t number = 0;
  if (!ParseNumber(value, max, &number, error)) {
    *error = std::string(option.name) + ": " + *error;
    return false;
  }
  if (option.word != nullptr) {
    *option.word = static_cast<std::uint16_t>(number);
  } else {
    *option.number = static_cast<std::uint32_t>(number);
  }
  return true;
}

// What a pack command line asks for.
struct PackRequest {
  ContainerWriter::Header header;
  std::vector<ContainerWriter::Input> inputs;
  std::string out;
  std::string signKey;
  std::string product;
  std::string securityVersion;
  bool quiet = false;
};

// Reads pack's command line into *request; kGoOn, or the exit status.
int ReadPackCommandLine(int argc, char** argv, const std::string& kCommand,
                        PackRequest* request) {
  ContainerWriter::Header& header = request->header;
  std::vector<ContainerWriter::Input>& inputs = request->inputs;
  std::string& out = request->out;
  ContainerWriter::Input next;  // collects the options of the next FILE
  bool outGiven = false;

  const FieldOption headerOptions[] = {
      {"--word16", nullptr, &header.word16, nullptr},
      {"--text32", &header.text32, nullptr, nullptr},
      {"--text16", &header.text16, nullptr, nullptr},
      {"--text8a", &header.text8a, nullptr, nullptr},
      {"--number32a", nullptr, nullptr, &header.number32a},
      {"--text8b", &header.text8b, nullptr, nullptr},
      {"--text8c", &header.text8c, nullptr, nullptr},
      {"--number32b", nullptr, nullptr, &header.number32b},
  };
  const FieldOption fileOptions[] = {
      {"--file-number32a", nullptr, nullptr, &next.number32a},
      {"--file-number32b", nullptr, nullptr, &next.number32b},
      {"--file-text32", &next.text32, nullptr, nullptr},
  };
  std::set<std::string> fileSeen;  // options collected for the next FILE

  // The command line's options: -o, then the header's fields, then the
  // fields of the next FILE, each with its name and no leading dashes.
  std::vector<CommandOption> options = {{"output", 'o', true},
                                        {"sign-key", 0, true},
                                        {"product", 0, true},
                                        {"security-version", 0, true},
                                        {"quiet", 'q', false}};
  for (const FieldOption& field : headerOptions) {
    options.push_back({field.name + 2, 0, true});
  }
  for (const FieldOption& field : fileOptions) {
    options.push_back({field.name + 2, 0, true, true});  // once per FILE
  }
  const std::size_t kFirstHeaderOption = 5;
  const std::size_t kFirstFileOption =
      kFirstHeaderOption + std::size(headerOptions);

  auto onOption = [&](std::size_t option, const std::string& value,
                      std::string* error) {
    // The command line refuses an option given twice, but for the options
    // of a FILE, which may come once per FILE.
    if (option == 0) {
      out = value;
      outGiven = true;
      return true;
    }
    if (option == 1) {
      request->signKey = value;
      return true;
    }
    if (option == 2 || option == 3) {
      (option == 2 ? request->product : request->securityVersion) = value;
      return true;
    }
    if (option == 4) {
      request->quiet = true;
      return true;
    }
    const bool forFile = option >= kFirstFileOption;
    const FieldOption& field = forFile
                                   ? fileOptions[option - kFirstFileOption]
                                   : headerOptions[option - kFirstHeaderOption];
    if (forFile && !fileSeen.insert(field.name).second) {
      *error = std::string(field.name) + " is given twice for one FILE";
      return false;
    }
    return SetField(field, value, error);
  };
  auto onFile = [&](const std::string& path, std::string*) {
    next.path = path;
    inputs.push_back(next);
    next = ContainerWriter::Input();
    fileSeen.clear();
    return true;
  };
  const int status = ReadCommandLine(argc, argv, kCommand, kPackHelp, options,
                                     onOption, onFile);
  if (status != kGoOn) return status;
  if (!fileSeen.empty()) {
    return Usage(kCommand, *fileSeen.begin() + " is not followed by a FILE");
  }
  if (!outGiven || out.empty()) return Usage(kCommand, "no output (-o OUT)");
  if (inputs.empty()) return Usage(kCommand, "no FILE to pack");
  if (request->signKey.empty() &&
      (!request->product.empty() || !request->securityVersion.empty())) {
    return Usage(kCommand, "--product and --security-version need --sign-key");
  }
  return kGoOn;
}

}  // namespace

int PackMain(int argc, char** argv) {
  const std::string kCommand = "pack";
  PackRequest request;
  const int status = ReadPackCommandLine(argc, argv, kCommand, &request);
  if (status != kGoOn) return status;

  // An interrupted write leaves nothing behind.
  RemoveTemporaryFileOnSignals();
  ContainerWriter writer;
  if (!request.signKey.empty()) {
    ContainerWriter::Release release;
    std::string error;
    if (!ReadRelease(request.product, request.securityVersion, &release,
                     &error)) {
      return Usage(kCommand, error);
    }
    upgradeFile::SecretKey key;
    const bool read = ReadSecretKeyFile(request.signKey, &key, &error);
    if (read) writer.SetSigningKey(key, release);
    sodium_memzero(key.data(), key.size());
    if (!read) {
      std::cerr << "upgrade-tool pack: " << error << "\n";
      return kExitUsage;
    }
  }
  TerminalProgress progress(kCommand, request.quiet);
  DrawProgressOf(&writer, &progress);
  const bool written =
      writer.Write(request.out, request.header, request.inputs);
  progress.End();
  if (!written) {
    std::cerr << "upgrade-tool pack: " << writer.ErrorMessage() << "\n";
    return kExitUsage;
  }
  return kExitOk;
}
}  // namespace tools
}  // namespace vemo
