// upgrade-tool: builds, checks and unpacks upgrade containers on the host.
// It verifies with the very reader the device runs, so a container that
// passes `inspect` here passes on the device.
//
// Exit status everywhere: 0 success, 1 an invalid container or a failed
// operation on one, 2 a usage error or refused input.

#include <fcntl.h>
#include <sodium/utils.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "tools/CommandLine.h"
#include "tools/ContainerWriter.h"
#include "tools/ElfSection.h"
#include "tools/JsonWriter.h"
#include "tools/KeyFiles.h"
#include "tools/SilentParse.h"
#include "tools/ToolText.h"
#include "tools/rehearse/Rehearse.h"
#include "upgradeFile/ContainerDigest.h"
#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/ParseObserver.h"
#include "upgradeFile/SignatureCheck.h"
#include "upgradeFile/UpgradeFile.h"

namespace vemo {
namespace tools {
namespace {

namespace layout = vemo::upgradeFile::layout;
using vemo::base::ScopedFd;
using vemo::base::SysError;
using vemo::upgradeFile::UpgradeFile;

constexpr int kExitOk = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;

const char kPackHelp[] =
    "Usage: upgrade-tool pack -o OUT [HEADER OPTION]... "
    "[[FILE OPTION]... FILE]...\n"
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
    "  --                  every later argument is a FILE\n"
    "  -h, --help          show this help\n"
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

const char kKeygenHelp[] =
    "Usage: upgrade-tool keygen -o NAME\n"
    "\n"
    "Makes a new signing key pair: NAME.key, the secret key (mode 0600), and\n"
    "NAME.pub, the public key, one line naming its key id, ready to be\n"
    "given to a device build as VEMO_TRUSTED_KEYS (or joined with other\n"
    "public key files into one). Neither file is ever replaced: when either\n"
    "exists, nothing is written.\n"
    "\n"
    "  -o, --output NAME  the key files' path without .key and .pub\n"
    "  -h, --help         show this help\n"
    "\n"
    "Exit status: 0 written; 1 when writing failed; 2 usage error or a file\n"
    "that exists.\n";
const char kSignHelp[] =
    "Usage: upgrade-tool sign --key KEY --product TEXT --security-version N\n"
    "           CONTAINER\n"
    "\n"
    "Verifies CONTAINER and signs it in place with the secret key file KEY:\n"
    "its bytes up to the end of its last inner file, then a signature\n"
    "trailer, which replaces any trailer (or other bytes) that followed. The\n"
    "new file is written beside CONTAINER (its owner's alone until complete)\n"
    "and renamed onto it once complete, with CONTAINER's mode, and its owner\n"
    "when run as root. A CONTAINER that is a symbolic link is refused: name\n"
    "the file it points to. A KEY that others may read or write is refused.\n"
    "The trailer binds the container to a product and a security version: a\n"
    "device built for another product, or with a higher floor, refuses it.\n"
    "\n"
    "  --key KEY   the secret key file (upgrade-tool keygen writes NAME.key)\n"
    "  --product TEXT  the product, 1 to 16 printable ASCII characters\n"
    "  --security-version N  0 to 4294967295; raise it with every release\n"
    "              that fixes a flaw an older one must not bring back\n"
    "  -h, --help  show this help\n"
    "\n"
    "Exit status: 0 signed; 1 CONTAINER does not verify or could not be\n"
    "written; 2 usage error or refused key.\n";
const char kInspectHelp[] =
    "Usage: upgrade-tool inspect [--json] [--trusted-keys FILE]...\n"
    "           [--product TEXT] [--min-security-version N] CONTAINER\n"
    "\n"
    "Verifies CONTAINER as the device does and shows its container header and\n"
    "one row per inner file: index, payload offset, size, carried fields,\n"
    "content digest and whether it verified. Texts are shown whole in quotes,\n"
    "with \\0 for NUL and \\xHH for other unprintable bytes. When "
    "verification\n"
    "stops, the rows show the inner files verified so far and where and why\n"
    "it stopped. A last line shows the signature trailer: none, damaged, or\n"
    "the key id that signed, the product and the security version; with\n"
    "--trusted-keys, whether it verifies.\n"
    "\n"
    "  --trusted-keys FILE  check the signature against the public keys of\n"
    "              FILE, as a device built with them does; given again, the\n"
    "              keys of every FILE are trusted\n"
    "  --product TEXT  with --trusted-keys: refuse a container made for\n"
    "              another product, as a device built for TEXT does\n"
    "  --min-security-version N  with --trusted-keys: refuse a security\n"
    "              version below N, as a device with that floor does\n"
    "  --json      print one JSON object with the same facts, and nothing\n"
    "              else, on standard output (texts use \\u00HH escapes)\n"
    "  -h, --help  show this help\n"
    "\n"
    "Exit status: 0 valid; 1 invalid (the reader's error on standard error),\n"
    "or, with --trusted-keys, a signature that does not verify; 2 usage\n"
    "error or an unreadable FILE.\n";

const char kTrustedKeysHelp[] =
    "Usage: upgrade-tool trusted-keys UPGRADER\n"
    "\n"
    "Lists what the upgrader program UPGRADER, a host or a device build,\n"
    "trusts: the product it installs containers for, the lowest security\n"
    "version it accepts and the id of every key, read from the program's\n"
    "section .vemo_trusted_keys, so that the binary that ships can be\n"
    "checked.\n"
    "\n"
    "  -h, --help  show this help\n"
    "\n"
    "Exit status: 0 listed; 1 UPGRADER is a build without keys or its\n"
    "section is damaged; 2 usage error or UPGRADER is no ELF program.\n";

const char kExtractHelp[] =
    "Usage: upgrade-tool extract CONTAINER INDEX DEST\n"
    "\n"
    "Verifies CONTAINER as the device does, then copies the payload of inner\n"
    "file INDEX (0 is the first; decimal or 0x-hexadecimal) to DEST, created\n"
    "with mode 0755 less the umask or truncated if it exists. As on the\n"
    "device, a DEST that is a symbolic link, not a regular file, another\n"
    "user's or hard-linked is refused untouched. Nothing is extracted from a\n"
    "container that does not verify.\n"
    "\n"
    "  -h, --help  show this help\n"
    "\n"
    "Exit status: 0 extracted; 1 invalid container or failed extraction (the\n"
    "reader's error on standard error); 2 usage error.\n";

int Usage(const std::string& command, const std::string& message) {
  PrintUsageError(command, message, std::cerr);
  return kExitUsage;
}

bool IsHelp(const std::string& arg) { return arg == "-h" || arg == "--help"; }

// What ReadCommandLine returns when the command is to go on.
constexpr int kGoOn = -1;

// Reads the command line of `command` (argv[0] is its name). Returns kGoOn
// when the command is to go on, or the exit status to end with: kExitOk
// once `help` is printed, the usage status for a refused argument.
int ReadCommandLine(int argc, char** argv, const std::string& command,
                    const char* help, const std::vector<CommandOption>& options,
                    const OptionHandler& onOption,
                    const OperandHandler& onOperand) {
  std::string error;
  switch (ParseCommandLine(std::vector<std::string>(argv, argv + argc), options,
                           onOption, onOperand, &error)) {
    case CommandLineResult::kHelp:
      std::cout << help;
      return kExitOk;
    case CommandLineResult::kRefused:
      return Usage(command, error);
    case CommandLineResult::kParsed:
      break;
  }
  return kGoOn;
}

// For commands whose operands are only collected.
OperandHandler CollectInto(std::vector<std::string>* operands) {
  return [operands](const std::string& operand, std::string*) {
    operands->push_back(operand);
    return true;
  };
}

// ---------------------------------------------------------------- pack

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
};

// What --product and --security-version of pack and sign ask for; false,
// with *error, when either is missing or not what a trailer holds.
bool ReadRelease(const std::string& product, const std::string& version,
                 ContainerWriter::Release* release, std::string* error) {
  if (product.empty() || version.empty()) {
    *error = "a signature needs --product TEXT and --security-version N";
    return false;
  }
  if (!upgradeFile::MakeProductId(product, &release->product)) {
    *error = "--product: 1 to 16 printable ASCII characters";
    return false;
  }
  std::uint64_t number = 0;
  if (!ParseNumber(version, 0xFFFFFFFFu, &number, error)) {
    *error = "--security-version " + *error;
    return false;
  }
  release->securityVersion = static_cast<std::uint32_t>(number);
  return true;
}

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
  std::set<std::string> headerSeen;
  std::set<std::string> fileSeen;  // options collected for the next FILE

  // The command line's options: -o, then the header's fields, then the
  // fields of the next FILE, each with its name and no leading dashes.
  std::vector<CommandOption> options = {{"output", 'o', true},
                                        {"sign-key", 0, true},
                                        {"product", 0, true},
                                        {"security-version", 0, true}};
  for (const FieldOption& field : headerOptions) {
    options.push_back({field.name + 2, 0, true});
  }
  for (const FieldOption& field : fileOptions) {
    options.push_back({field.name + 2, 0, true});
  }
  const std::size_t kFirstHeaderOption = 4;
  const std::size_t kFirstFileOption =
      kFirstHeaderOption + std::size(headerOptions);

  auto onOption = [&](std::size_t option, const std::string& value,
                      std::string* error) {
    if (option == 0) {
      if (outGiven) {
        *error = "the output is given twice";
        return false;
      }
      out = value;
      outGiven = true;
      return true;
    }
    if (option == 1) {
      if (!request->signKey.empty()) {
        *error = "--sign-key is given twice";
        return false;
      }
      request->signKey = value;
      return true;
    }
    if (option == 2 || option == 3) {
      std::string& field =
          option == 2 ? request->product : request->securityVersion;
      if (!field.empty()) {
        *error = std::string(option == 2 ? "--product" : "--security-version") +
                 " is given twice";
        return false;
      }
      field = value;
      return true;
    }
    const bool forFile = option >= kFirstFileOption;
    const FieldOption& field = forFile
                                   ? fileOptions[option - kFirstFileOption]
                                   : headerOptions[option - kFirstHeaderOption];
    std::set<std::string>* seen = forFile ? &fileSeen : &headerSeen;
    if (!seen->insert(field.name).second) {
      *error = std::string(field.name) + " is given twice" +
               (forFile ? " for one FILE" : "");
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

int PackMain(int argc, char** argv) {
  const std::string kCommand = "pack";
  PackRequest request;
  const int status = ReadPackCommandLine(argc, argv, kCommand, &request);
  if (status != kGoOn) return status;

  ContainerWriter::RemoveTemporaryFileOnSignals();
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
  if (!writer.Write(request.out, request.header, request.inputs)) {
    std::cerr << "upgrade-tool pack: " << writer.ErrorMessage() << "\n";
    return kExitUsage;
  }
  return kExitOk;
}

// ---------------------------------------------------------------- keygen

int KeygenMain(int argc, char** argv) {
  const std::string kCommand = "keygen";
  std::string name;
  std::vector<std::string> operands;
  const int status = ReadCommandLine(
      argc, argv, kCommand, kKeygenHelp, {{"output", 'o', true}},
      [&name](std::size_t, const std::string& value, std::string*) {
        name = value;
        return true;
      },
      CollectInto(&operands));
  if (status != kGoOn) return status;
  if (name.empty() || !operands.empty()) {
    return Usage(kCommand, "expects -o NAME and nothing else");
  }
  struct stat st;
  for (const char* suffix : {".key", ".pub"}) {
    if (::lstat((name + suffix).c_str(), &st) == 0) {
      std::cerr << "upgrade-tool keygen: " << name << suffix
                << " exists; key files are never replaced\n";
      return kExitUsage;
    }
  }
  std::string error;
  if (!WriteKeyPair(name, &error)) {
    std::cerr << "upgrade-tool keygen: " << error << "\n";
    return kExitInvalid;
  }
  return kExitOk;
}

// ---------------------------------------------------------------- sign

int SignMain(int argc, char** argv) {
  const std::string kCommand = "sign";
  std::string keyPath;
  std::string product;
  std::string version;
  std::vector<std::string> operands;
  const int status = ReadCommandLine(
      argc, argv, kCommand, kSignHelp,
      {{"key", 0, true}, {"product", 0, true}, {"security-version", 0, true}},
      [&](std::size_t option, const std::string& value, std::string*) {
        (option == 0 ? keyPath : option == 1 ? product : version) = value;
        return true;
      },
      CollectInto(&operands));
  if (status != kGoOn) return status;
  if (keyPath.empty()) return Usage(kCommand, "no secret key (--key KEY)");
  if (operands.size() != 1) return Usage(kCommand, "expects one CONTAINER");
  ContainerWriter::Release release;
  std::string error;
  if (!ReadRelease(product, version, &release, &error)) {
    return Usage(kCommand, error);
  }
  upgradeFile::SecretKey key;
  if (!ReadSecretKeyFile(keyPath, &key, &error)) {
    std::cerr << "upgrade-tool sign: " << error << "\n";
    return kExitUsage;
  }
  ContainerWriter::RemoveTemporaryFileOnSignals();
  ContainerWriter writer;
  const bool signedInPlace = writer.Sign(operands[0], key, release);
  sodium_memzero(key.data(), key.size());
  if (!signedInPlace) {
    std::cerr << "upgrade-tool sign: " << writer.ErrorMessage() << "\n";
    return kExitInvalid;
  }
  return kExitOk;
}

// ---------------------------------------------------------------- inspect

// What inspect tells of a valid container's signature trailer.
struct SignatureFacts {
  bool checked = false;  // against trusted keys
  upgradeFile::SignatureCheck::Outcome outcome =
      upgradeFile::SignatureCheck::Outcome::kNoTrailer;
  bool whole = false;  // the trailer decoded: the fields below are its own
  std::string keyId;
  std::string product;
  std::uint32_t securityVersion = 0;
  std::string reason;
};

// What inspect asks of a signature, as a device build is configured.
struct SignaturePolicy {
  std::vector<upgradeFile::PublicKey> keys;
  bool checked = false;
  bool productRequired = false;
  upgradeFile::ProductId product{};
  std::uint32_t floor = 0;
};

SignatureFacts CheckSignature(const UpgradeFile& reader,
                              upgradeFile::ContainerDigest* digest,
                              const SignaturePolicy& policy) {
  using Outcome = upgradeFile::SignatureCheck::Outcome;
  SignatureFacts facts;
  facts.checked = policy.checked;
  upgradeFile::SignatureCheck check(policy.keys.data(), policy.keys.size());
  if (policy.productRequired) check.RequireProduct(policy.product);
  check.RequireSecurityVersion(policy.floor);
  // Without keys no signature is verified, and the digest is not needed.
  check.Check(digest->Following(), digest->FollowingSize(), reader.SignedSize(),
              policy.checked ? digest->Finish() : upgradeFile::Digest256{});
  facts.outcome = check.LastOutcome();
  facts.reason = check.Reason();
  facts.whole = facts.outcome != Outcome::kNoTrailer &&
                facts.outcome != Outcome::kDamagedTrailer;
  if (facts.whole) {
    const upgradeFile::SignatureTrailer& trailer = check.Trailer();
    facts.keyId = Hex(trailer.keyId.data(), trailer.keyId.size());
    facts.product = upgradeFile::ProductText(trailer.product);
    facts.securityVersion = trailer.securityVersion;
  }
  return facts;
}

const char* OutcomeName(const SignatureFacts& facts) {
  using Outcome = upgradeFile::SignatureCheck::Outcome;
  switch (facts.outcome) {
    case Outcome::kValid:
      return "valid";
    case Outcome::kNoTrailer:
      return "none";
    case Outcome::kDamagedTrailer:
      return "damaged";
    case Outcome::kUnknownKey:
      return facts.checked ? "unknown-key" : "unchecked";
    case Outcome::kBadSignature:
      return "bad-signature";
    case Outcome::kWrongProduct:
      return "wrong-product";
    case Outcome::kBelowFloor:
      return "below-floor";
  }
  return "damaged";
}

std::string SignatureLine(const SignatureFacts& facts) {
  using Outcome = upgradeFile::SignatureCheck::Outcome;
  std::string line;
  if (facts.outcome == Outcome::kValid) {
    line = "valid, key " + facts.keyId;
  } else if (facts.outcome == Outcome::kNoTrailer) {
    return "none";
  } else if (facts.outcome == Outcome::kUnknownKey && !facts.checked) {
    line = "key " + facts.keyId + " (not checked: no --trusted-keys)";
  } else {
    line = "invalid: " + facts.reason;
  }
  if (facts.whole) {
    line += "; product " + QuoteBytes(facts.product) + ", security version " +
            std::to_string(facts.securityVersion);
  }
  return line;
}

bool SignatureVerified(const SignatureFacts& facts) {
  return facts.outcome == upgradeFile::SignatureCheck::Outcome::kValid;
}

// Where the parse stopped, when it stopped after the container header: the
// first inner file not verified and the offset its payload would have had.
struct Stop {
  bool atInnerFile = false;
  std::uint32_t index = 0;
  std::uint64_t payloadOffset = 0;
};

Stop FindStop(const UpgradeFile& reader) {
  Stop stop;
  if (reader.Valid() || !reader.Information().headerParsed) return stop;
  stop.atInnerFile = true;
  stop.index = static_cast<std::uint32_t>(reader.InnerFileCount());
  stop.payloadOffset = 2 * std::uint64_t{layout::kHeaderSize};
  if (stop.index > 0) {
    const upgradeFile::InnerFileRecord& last = reader.Record(stop.index - 1);
    stop.payloadOffset =
        std::uint64_t{last.payloadOffset} + last.size + layout::kHeaderSize;
  }
  return stop;
}

// Whether a device would install the container: it extracts inner files 2,
// 3 and 4 and runs the first of them, so a container with fewer is refused
// ("Invalid offset"), and an empty validator is run by the shell as a script
// that passes whatever the other two hold. Empty reason when it would.
std::string InstallRefusal(const UpgradeFile& reader) {
  if (!reader.Valid()) return "the container does not verify";
  for (std::uint32_t index : {2u, 3u, 4u}) {
    if (reader.InnerFileCount() <= index) {
      return "inner file " + std::to_string(index) +
             " is missing (the device needs inner files 2, 3 and 4)";
    }
  }
  if (reader.Record(2).size == 0) {
    return "the validator (inner file 2) is empty";
  }
  return std::string();
}

std::string DigestHex(const std::array<unsigned char, 16>& digest) {
  return Hex(digest.data(), digest.size());
}

// Prints what inspect shows as the reader verifies it: the header and each
// inner file's row as soon as they are verified, so that nothing of a
// container's inner files is kept, then the end once the parse is over.
// Writes to `fd`, a copy of standard output taken before the reader's own
// progress lines were silenced (--json) or left to share it (text).
class InspectPrinter : public upgradeFile::ParseObserver {
 public:
  InspectPrinter(int fd, bool json) : fd_(fd), json_(json), writer_(&text_) {}

  void Begin(const std::string& path) {
    if (json_) {
      writer_.BeginObject().Key("container").String(path);
    } else {
      text_ = "Container " + path + "\n";
    }
    Flush();
  }

  void HeaderVerified(
      const upgradeFile::UpgradeFileInformation& info) override {
    headerShown_ = true;
    if (json_) {
      // One key and its value to a line.
      // clang-format off
      writer_.Key("header").BeginObject()
          .Key("word16").Number(info.word16)
          .Key("text32").String(info.text32)
          .Key("text16").String(info.text16)
          .Key("text8a").String(info.text8a)
          .Key("number32a").Number(info.number32a)
          .Key("text8b").String(info.text8b)
          .Key("text8c").String(info.text8c)
          .Key("number32b").Number(info.number32b)
          .Key("fileSize").Number(info.fileSize)
          .Key("headerDigest").String(DigestHex(info.headerDigest))
          .EndObject();
      // clang-format on
      writer_.Key("innerFiles").BeginArray();
    } else {
      std::ostringstream out;
      out << "Container header: verified\n"
          << "  word16        " << info.word16 << "\n"
          << "  text32        " << QuoteBytes(info.text32) << "\n"
          << "  text16        " << QuoteBytes(info.text16) << "\n"
          << "  text8a        " << QuoteBytes(info.text8a) << "\n"
          << "  number32a     " << info.number32a << "\n"
          << "  text8b        " << QuoteBytes(info.text8b) << "\n"
          << "  text8c        " << QuoteBytes(info.text8c) << "\n"
          << "  number32b     " << info.number32b << "\n"
          << "  fileSize      " << info.fileSize << "\n"
          << "  headerDigest  " << DigestHex(info.headerDigest) << "\n"
          << "Inner files:\n"
          << "  index  offset      size        number32a   number32b   "
             "digest                            verified  text32\n";
      text_ = out.str();
    }
    Flush();
  }

  void InnerFileVerified(
      std::uint32_t index, std::uint32_t payloadOffset,
      const upgradeFile::InnerFileInformation& inner) override {
    if (json_) {
      // clang-format off
      writer_.BeginObject()
          .Key("index").Number(index)
          .Key("payloadOffset").Number(payloadOffset)
          .Key("size").Number(inner.fileSize)
          .Key("number32a").Number(inner.number32a)
          .Key("number32b").Number(inner.number32b)
          .Key("text32").String(inner.text32)
          .Key("digest").String(DigestHex(inner.contentDigest))
          .Key("verified").Bool(true)
          .EndObject();
      // clang-format on
    } else {
      char row[160];
      std::snprintf(
          row, sizeof row, "  %-6u %-11u %-11u %-11u %-11u %-33s %-9s ", index,
          payloadOffset, inner.fileSize, inner.number32a, inner.number32b,
          DigestHex(inner.contentDigest).c_str(), "yes");
      text_ = row + QuoteBytes(inner.text32) + "\n";
    }
    Flush();
  }

  // The rest, once the parse and the signature check are over; `signature`
  // is null when the container did not verify.
  void End(const UpgradeFile& reader, const SignatureFacts* signature) {
    if (json_) {
      EndJson(reader, signature);
    } else {
      EndText(reader, signature);
    }
    Flush();
  }

 private:
  void EndText(const UpgradeFile& reader, const SignatureFacts* signature) {
    std::ostringstream out;
    if (!headerShown_) {
      out << "Container header: not verified (" << reader.ErrorMessage()
          << ")\n";
      text_ = out.str();
      return;
    }
    const Stop stop = FindStop(reader);
    if (stop.atInnerFile) {
      char row[160];
      std::snprintf(row, sizeof row,
                    "  %-6u %-11llu %-11s %-11s %-11s %-33s %-9s ", stop.index,
                    static_cast<unsigned long long>(stop.payloadOffset), "-",
                    "-", "-", "-", "no");
      out << row << "(" << reader.ErrorMessage() << ")\n";
    }
    out << "Valid: " << (reader.Valid() ? "yes" : "no") << "\n";
    const std::string refusal = InstallRefusal(reader);
    out << "Installable: "
        << (refusal.empty() ? std::string("yes") : "no (" + refusal + ")")
        << "\n";
    if (signature != nullptr) {
      out << "Signature: " << SignatureLine(*signature) << "\n";
    }
    text_ = out.str();
  }

  void EndJson(const UpgradeFile& reader, const SignatureFacts* signature) {
    // clang-format off
    if (!headerShown_) {
      writer_.Key("header").Null().Key("innerFiles").BeginArray();
    }
    const Stop stop = FindStop(reader);
    if (stop.atInnerFile) {
      writer_.BeginObject()
          .Key("index").Number(stop.index)
          .Key("payloadOffset").Number(stop.payloadOffset)
          .Key("verified").Bool(false)
          .Key("error").String(reader.ErrorMessage())
          .EndObject();
    }
    writer_.EndArray();
    writer_.Key("valid").Bool(reader.Valid());
    writer_.Key("error");
    if (reader.Valid()) {
      writer_.Null();
    } else {
      writer_.String(reader.ErrorMessage());
    }
    const std::string refusal = InstallRefusal(reader);
    writer_.Key("installable").Bool(refusal.empty());
    writer_.Key("installableReason");
    if (refusal.empty()) {
      writer_.Null();
    } else {
      writer_.String(refusal);
    }
    writer_.Key("signature");
    if (signature == nullptr) {
      writer_.Null();
    } else {
      writer_.BeginObject()
          .Key("status").String(OutcomeName(*signature))
          .Key("checked").Bool(signature->checked);
      writer_.Key("keyId");
      if (signature->whole) {
        writer_.String(signature->keyId);
      } else {
        writer_.Null();
      }
      writer_.Key("product");
      if (signature->whole) {
        writer_.String(signature->product);
      } else {
        writer_.Null();
      }
      writer_.Key("securityVersion");
      if (signature->whole) {
        writer_.Number(signature->securityVersion);
      } else {
        writer_.Null();
      }
      writer_.Key("reason");
      if (signature->reason.empty() ||
          (!signature->checked &&
           signature->outcome ==
               upgradeFile::SignatureCheck::Outcome::kUnknownKey)) {
        writer_.Null();
      } else {
        writer_.String(signature->reason);
      }
      writer_.EndObject();
    }
    writer_.EndObject();
    // clang-format on
    text_ += "\n";
  }

  // A standard output that went away is not the verification's concern:
  // the exit status still says whether the container verified.
  void Flush() {
    static_cast<void>(base::WriteAll(fd_, text_));
    text_.clear();
  }

  int fd_;
  bool json_;
  std::string text_;
  JsonWriter writer_;
  bool headerShown_ = false;
};

int InspectMain(int argc, char** argv) {
  const std::string kCommand = "inspect";
  bool json = false;
  std::vector<std::string> keyFiles;
  std::string product;
  std::string floor;
  std::vector<std::string> operands;
  const int status = ReadCommandLine(
      argc, argv, kCommand, kInspectHelp,
      {{"json", 0, false},
       {"trusted-keys", 0, true},
       {"product", 0, true},
       {"min-security-version", 0, true}},
      [&](std::size_t option, const std::string& value, std::string*) {
        if (option == 0) json = true;
        // Keys add up, as a device build given several key files trusts
        // them all.
        if (option == 1) keyFiles.push_back(value);
        if (option == 2) product = value;
        if (option == 3) floor = value;
        return true;
      },
      CollectInto(&operands));
  if (status != kGoOn) return status;
  if (operands.size() != 1) {
    return Usage(kCommand, "expects one CONTAINER");
  }
  SignaturePolicy policy;
  policy.checked = !keyFiles.empty();
  if (!policy.checked && (!product.empty() || !floor.empty())) {
    return Usage(kCommand,
                 "--product and --min-security-version need --trusted-keys");
  }
  if (!product.empty()) {
    if (!upgradeFile::MakeProductId(product, &policy.product)) {
      return Usage(kCommand, "--product: 1 to 16 printable ASCII characters");
    }
    policy.productRequired = true;
  }
  if (!floor.empty()) {
    std::uint64_t number = 0;
    std::string error;
    if (!ParseNumber(floor, 0xFFFFFFFFu, &number, &error)) {
      return Usage(kCommand, "--min-security-version " + error);
    }
    policy.floor = static_cast<std::uint32_t>(number);
  }
  for (const std::string& file : keyFiles) {
    std::vector<upgradeFile::PublicKey> keys;
    std::string error;
    if (!ReadPublicKeyFile(file, &keys, &error)) {
      std::cerr << "upgrade-tool inspect: " << error << "\n";
      return kExitUsage;
    }
    policy.keys.insert(policy.keys.end(), keys.begin(), keys.end());
  }
  const std::string& path = operands[0];
  UpgradeFile reader;
  // The SHA-256 pass costs about twice the MD5 one: it is made only when a
  // signature is to be verified. Without trusted keys the trailer is read,
  // not checked.
  upgradeFile::ContainerDigest digest(policy.checked);
  reader.SetByteSink(&digest);
  std::cout.flush();
  base::ScopedFd out(dup(STDOUT_FILENO));
  if (!out.valid()) {
    std::cerr << "upgrade-tool inspect: "
              << base::SysError("Couldn't copy standard output") << "\n";
    return kExitInvalid;
  }
  InspectPrinter printer(out.get(), json);
  reader.SetObserver(&printer);
  printer.Begin(path);
  bool valid = false;
  if (json) {
    std::string error;
    if (!ParseSilently(&reader, path, &valid, &error)) {
      std::cerr << "upgrade-tool inspect: " << error << "\n";
      return kExitInvalid;
    }
  } else {
    valid = reader.ParseFile(path);
  }
  SignatureFacts signature;
  if (valid) {
    signature = CheckSignature(reader, &digest, policy);
  }
  printer.End(reader, valid ? &signature : nullptr);
  if (!valid) {
    std::cerr << "upgrade-tool inspect: " << path << ": "
              << reader.ErrorMessage() << "\n";
    return kExitInvalid;
  }
  if (policy.checked && !SignatureVerified(signature)) {
    std::cerr << "upgrade-tool inspect: " << path
              << ": Unable to verify signature: " << signature.reason << "\n";
    return kExitInvalid;
  }
  return kExitOk;
}

// ---------------------------------------------------------------- extract

int ExtractMain(int argc, char** argv) {
  const std::string kCommand = "extract";
  std::vector<std::string> operands;
  const int status = ReadCommandLine(argc, argv, kCommand, kExtractHelp, {},
                                     nullptr, CollectInto(&operands));
  if (status != kGoOn) return status;
  if (operands.size() != 3) {
    return Usage(kCommand, "expects CONTAINER INDEX DEST");
  }
  std::uint64_t index = 0;
  std::string error;
  if (!ParseNumber(operands[1], 0xFFFFFFFFu, &index, &error)) {
    return Usage(kCommand, "INDEX " + error);
  }
  UpgradeFile reader;
  if (!reader.ParseFile(operands[0]) ||
      !reader.ExtractFile(static_cast<std::uint32_t>(index), operands[2])) {
    std::cerr << "upgrade-tool extract: " << operands[0] << ": "
              << reader.ErrorMessage() << "\n";
    return kExitInvalid;
  }
  return kExitOk;
}

// ---------------------------------------------------------------- trusted-keys

// The section's layout is that of upgrader/TrustedKeys.h.
int TrustedKeysMain(int argc, char** argv) {
  const std::string kCommand = "trusted-keys";
  std::vector<std::string> operands;
  const int status = ReadCommandLine(argc, argv, kCommand, kTrustedKeysHelp, {},
                                     nullptr, CollectInto(&operands));
  if (status != kGoOn) return status;
  if (operands.size() != 1) return Usage(kCommand, "expects one UPGRADER");
  const std::string& path = operands[0];
  std::string bytes;
  bool found = false;
  std::string error;
  if (!ReadElfSection(path, ".vemo_trusted_keys", &bytes, &found, &error)) {
    std::cerr << "upgrade-tool trusted-keys: " << error << "\n";
    return kExitUsage;
  }
  if (!found) {
    std::cerr << "upgrade-tool trusted-keys: " << path
              << " is a build without keys: it installs unsigned containers\n";
    return kExitInvalid;
  }
  constexpr std::size_t kFixed = 40;
  const unsigned char* data =
      reinterpret_cast<const unsigned char*>(bytes.data());
  const std::string magic("vemo trusted 1\0\0", 16);
  const std::uint32_t count =
      bytes.size() >= kFixed ? upgradeFile::layout::ReadBE32(data + 36) : 0;
  if (bytes.size() < kFixed || bytes.compare(0, 16, magic) != 0 || count == 0 ||
      (bytes.size() - kFixed) / 32 < count) {
    std::cerr << "upgrade-tool trusted-keys: " << path
              << ": damaged section .vemo_trusted_keys\n";
    return kExitInvalid;
  }
  upgradeFile::ProductId product;
  std::copy(data + 16, data + 32, product.begin());
  std::cout << "Product: " << QuoteBytes(upgradeFile::ProductText(product))
            << "\n"
            << "Lowest security version: "
            << upgradeFile::layout::ReadBE32(data + 32) << "\n";
  for (std::uint32_t i = 0; i < count; ++i) {
    upgradeFile::PublicKey key;
    std::copy(data + kFixed + 32 * i, data + kFixed + 32 * (i + 1),
              key.begin());
    const upgradeFile::KeyId id = upgradeFile::KeyIdOf(key);
    std::cout << "Key: " << Hex(id.data(), id.size()) << "\n";
  }
  return kExitOk;
}

// ---------------------------------------------------------------- dispatch

// The commands. A new one is one more row: its main gets argv from the
// command's name on (argv[0] is the command) and returns the exit status; the
// program's help lists the rows.
struct Command {
  const char* name;
  const char* summary;
  int (*main)(int argc, char** argv);
};

const Command kCommands[] = {
    {"pack", "write a container from files", PackMain},
    {"inspect", "verify a container and show its headers", InspectMain},
    {"keygen", "make a signing key pair", KeygenMain},
    {"sign", "sign a container in place", SignMain},
    {"trusted-keys", "list the keys a built upgrader trusts", TrustedKeysMain},
    {"extract", "verify a container and copy one inner file out", ExtractMain},
    {"rehearse", "run a container on a simulated device", RehearseMain},
};

void PrintProgramHelp(std::ostream& out) {
  out << "Usage: upgrade-tool COMMAND [ARGUMENT]...\n"
         "\n"
         "Builds and checks upgrade containers with the same reader the "
         "device\nruns.\n"
         "\n"
         "Commands:\n";
  char line[120];
  for (const Command& command : kCommands) {
    std::snprintf(line, sizeof line, "  %-13s%s\n", command.name,
                  command.summary);
    out << line;
  }
  out << "\n"
         "Run 'upgrade-tool COMMAND --help' for the arguments of a command.\n"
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
  if (IsHelp(name) || name == "help") {
    PrintProgramHelp(std::cout);
    return kExitOk;
  }
  for (const Command& command : kCommands) {
    if (name == command.name) return command.main(argc - 1, argv + 1);
  }
  std::cerr << "upgrade-tool: unknown command '" << name << "'\n"
            << "Try 'upgrade-tool --help'.\n";
  return kExitUsage;
}

}  // namespace
}  // namespace tools
}  // namespace vemo

int main(int argc, char** argv) { return vemo::tools::Main(argc, argv); }
