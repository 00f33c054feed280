// upgrade-tool inspect: verifies a container and shows its headers.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/FdIo.h"
#include "tools/JsonWriter.h"
#include "tools/KeyFiles.h"
#include "tools/StandardStreams.h"
#include "tools/TerminalProgress.h"
#include "tools/ToolText.h"
#include "tools/ToolVersion.h"
#include "tools/commands/CommandSupport.h"
#include "tools/commands/Commands.h"
#include "upgradeFile/ContainerDigest.h"
#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/ParseObserver.h"
#include "upgradeFile/SignatureCheck.h"
#include "upgradeFile/UpgradeFile.h"

namespace vemo {
namespace tools {

namespace {
namespace layout = vemo::upgradeFile::layout;
using vemo::upgradeFile::UpgradeFile;

const char kInspectAbout[] =
    "Verifies CONTAINER as the device does and shows its container header and\n"
    "one row per inner file: index, payload offset, size, carried fields,\n"
    "content digest and whether it verified. Texts are shown whole in quotes,\n"
    "valid UTF-8 as itself, with \\0 for NUL and \\xHH for other unprintable\n"
    "bytes. When verification\n"
    "stops, the rows show the inner files verified so far and where and why\n"
    "it stopped. A last line shows the signature trailer: none, damaged, or\n"
    "the key id that signed, the product and the security version, and any\n"
    "bytes after the trailer; with --trusted-keys, whether it verifies. A\n"
    "CONTAINER of - is standard input.\n";

const char kInspectNotes[] =
    "Exit status: 0 valid; 1 invalid (the reader's error on standard error),\n"
    "or, with --trusted-keys, a signature that does not verify; 2 usage\n"
    "error, or a CONTAINER or FILE that is missing, unreadable or not a\n"
    "regular file.\n";

// What an inspect command line asks for.
struct InspectRequest {
  bool json = false;
  bool verbose = false;
  bool quiet = false;
  std::vector<std::string> keyFiles;
  std::string product;
  std::string floor;
};

std::vector<CommandOption> Options(InspectRequest* request) {
  CommandOption trustedKeys = {
      "trusted-keys", 0, "FILE",
      "check the signature against the public keys of FILE, as a device "
      "built with them does; given again, the keys of every FILE are "
      "trusted",
      // Keys add up, as a device build given several key files trusts
      // them all.
      AddText(&request->keyFiles)};
  trustedKeys.repeatable = true;
  return {
      {"json", 0, nullptr,
       "print one JSON object with the same facts, and nothing else, on "
       "standard output, failures included (texts are UTF-8, \\xHH for a "
       "byte that is not, and an exact NAMEHex beside each container text)",
       SetFlag(&request->json)},
      trustedKeys,
      {"product", 0, "TEXT",
       "with --trusted-keys: refuse a container made for another product, "
       "as a device built for TEXT does",
       SetText(&request->product)},
      {"min-security-version", 0, "N",
       "with --trusted-keys: refuse a security version below N, as a device "
       "with that floor does",
       SetText(&request->floor)},
      VerboseOption(&request->verbose),
      QuietOption(&request->quiet),
  };
}

std::vector<CommandOption> DescribedOptions() {
  InspectRequest unused;
  return Described(Options(&unused));
}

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
  // Bytes of the file after a whole trailer, a second trailer included: the
  // reader reads none of them, but a release named by the hash of the whole
  // file would take them in.
  std::uint64_t extraBytes = 0;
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
                              const SignaturePolicy& policy,
                              std::uint64_t fileSize) {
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
    const std::uint64_t end = std::uint64_t{reader.SignedSize()} +
                              upgradeFile::SignatureTrailer::kSize;
    if (fileSize > end) facts.extraBytes = fileSize - end;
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
  if (facts.extraBytes > 0) {
    line += "; " + std::to_string(facts.extraBytes) +
            " extra bytes after the signature";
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
// Writes to `fd`, standard output, which carries nothing else: the reader's
// progress lines go elsewhere.
class InspectPrinter : public upgradeFile::ParseObserver {
 public:
  InspectPrinter(int fd, bool json) : fd_(fd), json_(json), writer_(&text_) {}

  // Called before each piece of the report is written, for a progress line
  // that shares the terminal.
  void SetBeforeOutput(std::function<void()> hook) {
    beforeOutput_ = std::move(hook);
  }

  void Begin(const std::string& path) {
    if (json_) {
      writer_.BeginObject();
      WriteVersionMembers(&writer_);
      writer_.Text("container", path);
    } else {
      text_ = "Container " + ShowBytes(path) + "\n";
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
          .PaddedText("text32", info.text32)
          .PaddedText("text16", info.text16)
          .PaddedText("text8a", info.text8a)
          .Key("number32a").Number(info.number32a)
          .PaddedText("text8b", info.text8b)
          .PaddedText("text8c", info.text8c)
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
          .PaddedText("text32", inner.text32)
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
      if (signature->whole) {
        writer_.Text("product", signature->product);
      } else {
        writer_.Key("product").Null().Key("productHex").Null();
      }
      writer_.Key("securityVersion");
      if (signature->whole) {
        writer_.Number(signature->securityVersion);
      } else {
        writer_.Null();
      }
      writer_.Key("extraBytes").Number(signature->extraBytes);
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
    if (text_.empty()) return;
    if (beforeOutput_) beforeOutput_();
    static_cast<void>(base::WriteAll(fd_, text_));
    text_.clear();
  }

  int fd_;
  bool json_;
  std::string text_;
  JsonWriter writer_;
  bool headerShown_ = false;
  std::function<void()> beforeOutput_;
};

}  // namespace

int InspectMain(int argc, char** argv) {
  const std::string kCommand = "inspect";
  InspectRequest request;
  request.json = AsksForJson(std::vector<std::string>(argv, argv + argc));
  const bool& json = request.json;
  std::vector<std::string> operands;
  // Every failure, usage errors included, is said on standard error and,
  // with --json, as a JSON object on standard output too.
  auto usageError = [&](const std::string& message) {
    if (json) PrintJsonFailure(kExitUsage, message);
    return Usage(kCommand, message);
  };
  const int status =
      ReadCommandLine(argc, argv, kInspectCommand, Options(&request),
                      CollectInto(&operands), json);
  if (status != kGoOn) return status;
  const std::vector<std::string>& keyFiles = request.keyFiles;
  const std::string& product = request.product;
  const std::string& floor = request.floor;
  const bool verbose = request.verbose;
  const bool quiet = request.quiet;
  if (verbose && quiet) return usageError(kVerboseWithQuiet);
  if (operands.size() != 1) return usageError("expects one CONTAINER");
  SignaturePolicy policy;
  policy.checked = !keyFiles.empty();
  if (!policy.checked && (!product.empty() || !floor.empty())) {
    return usageError(
        "--product and --min-security-version need --trusted-keys");
  }
  std::string error;
  if (!product.empty()) {
    if (!ReadProduct(product, &policy.product, &error)) {
      return usageError(error);
    }
    policy.productRequired = true;
  }
  if (!floor.empty() && !ReadSecurityVersion("--min-security-version", floor,
                                             &policy.floor, &error)) {
    return usageError(error);
  }
  for (const std::string& file : keyFiles) {
    std::vector<upgradeFile::PublicKey> keys;
    if (!ReadPublicKeyFile(file, &keys, &error)) {
      // Refused input, not a usage slip: no pointer to the help.
      if (json) PrintJsonFailure(kExitUsage, error);
      std::cerr << "upgrade-tool inspect: " << error << "\n";
      return kExitUsage;
    }
    policy.keys.insert(policy.keys.end(), keys.begin(), keys.end());
  }
  // `shown` names the container in every text; `path` is what is opened.
  const std::string& shown = operands[0];
  StandardInput input;
  if (shown == kStandardStreamName && !input.Take(&error)) {
    if (json) PrintJsonFailure(kExitInvalid, error);
    std::cerr << "upgrade-tool inspect: " << error << "\n";
    return kExitInvalid;
  }
  const std::string path = shown == kStandardStreamName ? input.path() : shown;
  if (!CheckInputFile(path, &error)) {
    if (json) PrintJsonFailure(kExitUsage, error);
    std::cerr << "upgrade-tool inspect: " << error << "\n";
    return kExitUsage;
  }
  UpgradeFile reader;
  reader.SetProgressSink(ProgressSinkFor(verbose));
  // The SHA-256 pass costs about twice the MD5 one: it is made only when a
  // signature is to be verified. Without trusted keys the trailer is read,
  // not checked.
  upgradeFile::ContainerDigest digest(policy.checked);
  struct stat st;
  const std::uint64_t fileSize = ::stat(path.c_str(), &st) == 0
                                     ? static_cast<std::uint64_t>(st.st_size)
                                     : 0;
  TerminalProgress progress(kCommand, fileSize, quiet || verbose, &digest);
  reader.SetByteSink(&progress);
  InspectPrinter printer(STDOUT_FILENO, json);
  printer.SetBeforeOutput([&progress] { progress.Clear(); });
  reader.SetObserver(&printer);
  printer.Begin(shown);
  const bool valid = reader.ParseFile(path);
  progress.End();
  SignatureFacts signature;
  if (valid) {
    signature = CheckSignature(reader, &digest, policy, fileSize);
  }
  printer.End(reader, valid ? &signature : nullptr);
  // The report already holds the failure: only standard error is told.
  if (!valid) {
    std::cerr << "upgrade-tool inspect: " << shown << ": "
              << ExplainParseFailure(reader) << "\n";
    return kExitInvalid;
  }
  if (policy.checked && !SignatureVerified(signature)) {
    std::cerr << "upgrade-tool inspect: " << shown
              << ": Unable to verify signature: " << signature.reason << "\n";
    return kExitInvalid;
  }
  return kExitOk;
}

const CommandSpec kInspectCommand = {
    "inspect",
    "verify a container and show its headers",
    "[--json] [-v|-q] [--trusted-keys FILE]...\n"
    "[--product TEXT] [--min-security-version N] CONTAINER",
    kInspectAbout,
    kInspectNotes,
    DescribedOptions,
    InspectMain,
};

}  // namespace tools
}  // namespace vemo
