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
#include "tools/StandardStreams.h"
#include "tools/TerminalProgress.h"
#include "tools/ToolText.h"
#include "tools/commands/CommandSupport.h"
#include "tools/commands/Commands.h"

namespace vemo {
namespace tools {

namespace {

// Builds a container from files and command-line fields, optionally ending it with a signature.
// Options binds setters to the members of one PackRequest, and ReadPackCommandLine fills it from
// left to right: file options gather in `next` until a FILE operand takes them along into
// `inputs`. PackMain then prepares the signing key, picks the file to write and lets
// ContainerWriter do the work. Standard output takes a detour through a file that StandardOutput
// makes, delivered after the write has succeeded.
const char kPackAbout[] =
    "Writes the FILEs, in the order given (the first is inner file 0), as the\n"
    "container OUT. OUT is written to a temporary file in its directory and\n"
    "renamed into place once complete; when anything fails, OUT is left as it\n"
    "was and no temporary file remains. An OUT of - is standard output, given\n"
    "the container once it is complete and checked.\n";

const char kPackNotes[] =
    "N is decimal or 0x-prefixed hexadecimal: 0 to 65535 for --word16, 0 to\n"
    "4294967295 for the others. TEXT is taken byte for byte and NUL-padded to\n"
    "its field. A field not given is 0, or all NUL bytes. Every option also\n"
    "takes the form --name=VALUE, and after \"--\" every argument is a FILE.\n"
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
  // In the tables in Options exactly one of text, word and number is set. SetField picks the
  // conversion by the pointer that is not null, and help shows TEXT or N by the same test, so a
  // new row must keep to this.
  const char* name;
  const char* help;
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
  // The maximum follows the target's width, which is what makes the narrowing casts below
  // lossless: 70000 is over 65535 and refused for --word16, yet fits --number32a. ParseNumber has
  // to have refused anything larger before the casts are reached.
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
  // Setters hold the addresses of this member's fields, so it is emptied by assignment and stays
  // where it is. For the same reason a PackRequest must not be moved or copied elsewhere once its
  // options have been made.
  ContainerWriter::Input next;     // collects the options of the next FILE
  std::set<std::string> fileSeen;  // options collected for the next FILE
};

// The options, bound to *request: the header's fields, the fields of the
// next FILE, then the others.
std::vector<CommandOption> Options(PackRequest* request) {
  ContainerWriter::Header& header = request->header;
  ContainerWriter::Input& next = request->next;
  const FieldOption headerFields[] = {
      {"--word16", "16-bit number", nullptr, &header.word16, nullptr},
      {"--text32", "at most 32 bytes", &header.text32, nullptr, nullptr},
      {"--text16", "at most 16 bytes", &header.text16, nullptr, nullptr},
      {"--text8a", "at most 8 bytes", &header.text8a, nullptr, nullptr},
      {"--number32a", "32-bit number", nullptr, nullptr, &header.number32a},
      {"--text8b", "at most 8 bytes", &header.text8b, nullptr, nullptr},
      {"--text8c", "at most 8 bytes", &header.text8c, nullptr, nullptr},
      {"--number32b", "32-bit number", nullptr, nullptr, &header.number32b},
  };
  const FieldOption fileFields[] = {
      {"--file-number32a", "32-bit number", nullptr, nullptr, &next.number32a},
      {"--file-number32b", "32-bit number", nullptr, nullptr, &next.number32b},
      {"--file-text32", "at most 32 bytes", &next.text32, nullptr, nullptr},
  };
  std::vector<CommandOption> options;
  for (const FieldOption& field : headerFields) {
    // Adding 2 skips the leading dashes, so "--word16" is registered as "word16", while messages
    // keep the full spelling. The lambda copies `field` because the table is a local of Options;
    // the pointers inside the copy lead to *request, which must outlive the options.
    options.push_back({field.name + 2, 0, field.text ? "TEXT" : "N", field.help,
                       [field](const std::string& value, std::string* error) {
                         return SetField(field, value, error);
                       }});
  }
  options.front().heading =
      "Container header options (each at most once, anywhere)";
  for (const FieldOption& field : fileFields) {
    // The command line refuses an option given twice; these may come once
    // per FILE.
    CommandOption option = {
        field.name + 2, 0, field.text ? "TEXT" : "N", field.help,
        [field, request](const std::string& value, std::string* error) {
          // insert reports false when the name is already in the set, which is how a repeat is
          // told. onFile clears the set at each FILE, so the same option may come again for the
          // next one.
          if (!request->fileSeen.insert(field.name).second) {
            *error = std::string(field.name) + " is given twice for one FILE";
            return false;
          }
          return SetField(field, value, error);
        }};
    option.repeatable = true;
    options.push_back(option);
  }
  // The file options start right after the header options: with 8 header rows this is options[8],
  // --file-number32a. Taking the index from the table's size keeps the heading in place when a
  // header row is added.
  options[std::size(headerFields)].heading =
      "Inner file options (each at most once per FILE; they apply to the next\n"
      "FILE only)";
  // Remembered as an index, not a pointer or reference, because the push_back calls below may
  // reallocate the vector. Here it is 8 + 3 = 11, the place --output takes.
  const std::size_t firstOther = options.size();
  options.push_back({"output", 'o', "OUT", "the container to write (required)",
                     SetText(&request->out)});
  options.push_back({"sign-key", 0, "KEY",
                     "end OUT with a signature trailer made with the secret "
                     "key file KEY (see sign)",
                     SetText(&request->signKey)});
  options.push_back({"product", 0, "TEXT",
                     "with --sign-key: the product OUT is made for, 1 to 16 "
                     "printable ASCII characters (required)",
                     SetText(&request->product)});
  options.push_back({"security-version", 0, "N",
                     "with --sign-key: OUT's security version (required; see "
                     "sign)",
                     SetText(&request->securityVersion)});
  options.push_back(QuietOption(&request->quiet));
  options[firstOther].heading = "Other options";
  return options;
}

std::vector<CommandOption> DescribedOptions() {
  // The setters point into this local, so the options returned may be described but must not be
  // used to parse.
  PackRequest unused;
  return Described(Options(&unused));
}

// Reads pack's command line into *request; kGoOn, or the exit status.
int ReadPackCommandLine(int argc, char** argv, const std::string& kCommand,
                        PackRequest* request) {
  // Runs for each FILE operand and closes the group of options before it. With "--file-text32 boot
  // boot.img --file-number32a 7 kernel.img", boot.img is stored with the text boot, `next` is
  // emptied, and kernel.img gets the number 7 and no text.
  auto onFile = [request](const std::string& path, std::string*) {
    request->next.path = path;
    request->inputs.push_back(request->next);
    request->next = ContainerWriter::Input();
    request->fileSeen.clear();
    return true;
  };
  const int status =
      ReadCommandLine(argc, argv, kPackCommand, Options(request), onFile);
  if (status != kGoOn) return status;
  // Names still in the set were given after the last FILE and would otherwise be dropped silently.
  // With several left over, the message names the first in the set's sorted order, not the first
  // typed.
  if (!request->fileSeen.empty()) {
    return Usage(kCommand,
                 *request->fileSeen.begin() + " is not followed by a FILE");
  }
  if (request->out.empty()) return Usage(kCommand, "no output (-o OUT)");
  if (request->inputs.empty()) return Usage(kCommand, "no FILE to pack");
  // Without a key nothing would use these two values, so they are refused rather than ignored; the
  // user might otherwise take OUT for a signed container.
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
    // The release is read before the key, so a bad product or version ends the run before secret
    // bytes are in memory.
    if (!ReadRelease(request.product, request.securityVersion, &release,
                     &error)) {
      return Usage(kCommand, error);
    }
    upgradeFile::SecretKey key;
    // The outcome is kept in a flag so that the wipe below runs on both paths, before the error
    // return. The key must be handed to the writer ahead of that wipe, which zeroes it.
    const bool read = ReadSecretKeyFile(request.signKey, &key, &error);
    if (read) writer.SetSigningKey(key, release);
    sodium_memzero(key.data(), key.size());
    if (!read) {
      std::cerr << "upgrade-tool pack: " << error << "\n";
      return kExitUsage;
    }
  }
  StandardOutput output;
  // Decides both the path given to the writer and whether Deliver runs. Make has to come before
  // Write, since output.path() is the file the container is written to on its way to standard
  // output.
  const bool toOutput = request.out == kStandardStreamName;
  std::string error;
  if (toOutput && !output.Make(&error)) {
    std::cerr << "upgrade-tool pack: " << error << "\n";
    return kExitInvalid;
  }
  TerminalProgress progress(kCommand, request.quiet);
  DrawProgressOf(&writer, &progress);
  // Write returns false on failure and keeps the reason in the writer. Deliver is reached only
  // after success, so a failed pack sends no part of a container to standard output.
  const bool written = writer.Write(toOutput ? output.path() : request.out,
                                    request.header, request.inputs);
  // The progress line ends before anything else is printed, so that an error message does not land
  // on it.
  progress.End();
  if (!written) {
    std::cerr << "upgrade-tool pack: " << writer.ErrorMessage() << "\n";
    return kExitUsage;
  }
  if (toOutput && !output.Deliver(&error)) {
    std::cerr << "upgrade-tool pack: " << error << "\n";
    return kExitInvalid;
  }
  return kExitOk;
}
// Used by ReadPackCommandLine above its definition, through the declaration in an included header.
// The fields are filled by position: name, summary, usage, the two help texts, the options and the
// entry point.
const CommandSpec kPackCommand = {
    "pack",
    "write a container from files",
    "[-q] -o OUT [HEADER OPTION]...\n[[FILE OPTION]... FILE]...",
    kPackAbout,
    kPackNotes,
    DescribedOptions,
    PackMain,
};

}  // namespace tools
}  // namespace vemo
