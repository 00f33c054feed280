// upgrade-tool trusted-keys: lists what a built upgrader trusts.

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "tools/ElfSection.h"
#include "tools/JsonWriter.h"
#include "tools/ToolText.h"
#include "tools/ToolVersion.h"
#include "tools/commands/CommandSupport.h"
#include "tools/commands/Commands.h"
#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/SignatureTrailer.h"
#include "upgradeFile/SigningKeys.h"

namespace vemo {
namespace tools {

namespace {

const char kTrustedKeysAbout[] =
    "Lists what the upgrader program UPGRADER, a host or a device build,\n"
    "trusts: the product it installs containers for, the lowest security\n"
    "version it accepts and the id of every key, read from the program's\n"
    "section .vemo_trusted_keys, so that the binary that ships can be\n"
    "checked.\n";

const char kTrustedKeysNotes[] =
    "With --json, the same facts as one JSON object: upgrader, product,\n"
    "lowestSecurityVersion and keyIds, each text with its exact NAMEHex.\n"
    "\n"
    "Exit status: 0 listed; 1 UPGRADER is a build without keys or its\n"
    "section is damaged; 2 usage error or UPGRADER is no ELF program.\n";

std::vector<CommandOption> Options(bool* json) {
  return {{"json", 0, nullptr,
           "print one JSON object with the same facts, and nothing else, on "
           "standard output, failures included",
           SetFlag(json)}};
}

std::vector<CommandOption> DescribedOptions() {
  bool unused = false;
  return Described(Options(&unused));
}

// Ends the command with `status` and `message` on standard error, and with
// --json as the failure object on standard output.
int Fail(bool json, int status, const std::string& message) {
  if (json) PrintJsonFailure(status, message);
  std::cerr << "upgrade-tool trusted-keys: " << message << "\n";
  return status;
}

}  // namespace

// The section's layout is that of upgrader/TrustedKeys.h.
int TrustedKeysMain(int argc, char** argv) {
  const std::string kCommand = "trusted-keys";
  bool json = AsksForJson(std::vector<std::string>(argv, argv + argc));
  std::vector<std::string> operands;
  const int status =
      ReadCommandLine(argc, argv, kTrustedKeysCommand, Options(&json),
                      CollectInto(&operands), json);
  if (status != kGoOn) return status;
  if (operands.size() != 1) {
    if (json) PrintJsonFailure(kExitUsage, "expects one UPGRADER");
    return Usage(kCommand, "expects one UPGRADER");
  }
  const std::string& path = operands[0];
  std::string bytes;
  bool found = false;
  std::string error;
  if (!ReadElfSection(path, ".vemo_trusted_keys", &bytes, &found, &error)) {
    return Fail(json, kExitUsage, error);
  }
  if (!found) {
    return Fail(json, kExitInvalid,
                path +
                    " is a build without keys: it installs unsigned "
                    "containers");
  }
  constexpr std::size_t kFixed = 40;
  const unsigned char* data =
      reinterpret_cast<const unsigned char*>(bytes.data());
  const std::string magic("vemo trusted 1\0\0", 16);
  const std::uint32_t count =
      bytes.size() >= kFixed ? upgradeFile::layout::ReadBE32(data + 36) : 0;
  if (bytes.size() < kFixed || bytes.compare(0, 16, magic) != 0 || count == 0 ||
      (bytes.size() - kFixed) / 32 < count) {
    return Fail(json, kExitInvalid,
                path + ": damaged section .vemo_trusted_keys");
  }
  upgradeFile::ProductId product;
  std::copy(data + 16, data + 32, product.begin());
  const std::string productText = upgradeFile::ProductText(product);
  const std::uint32_t floor = upgradeFile::layout::ReadBE32(data + 32);
  std::vector<std::string> ids;
  for (std::uint32_t i = 0; i < count; ++i) {
    upgradeFile::PublicKey key;
    std::copy(data + kFixed + 32 * i, data + kFixed + 32 * (i + 1),
              key.begin());
    const upgradeFile::KeyId id = upgradeFile::KeyIdOf(key);
    ids.push_back(Hex(id.data(), id.size()));
  }
  if (json) {
    std::string text;
    JsonWriter writer(&text);
    writer.BeginObject();
    WriteVersionMembers(&writer);
    writer.Text("upgrader", path)
        .Text("product", productText)
        .Key("lowestSecurityVersion")
        .Number(floor)
        .Key("keyIds")
        .BeginArray();
    for (const std::string& id : ids) writer.String(id);
    writer.EndArray().EndObject();
    std::cout << text << "\n";
    return kExitOk;
  }
  std::cout << "Product: " << QuoteBytes(productText) << "\n"
            << "Lowest security version: " << floor << "\n";
  for (const std::string& id : ids) std::cout << "Key: " << id << "\n";
  return kExitOk;
}
const CommandSpec kTrustedKeysCommand = {
    "trusted-keys",      "list the keys a built upgrader trusts",
    "[--json] UPGRADER", kTrustedKeysAbout,
    kTrustedKeysNotes,   DescribedOptions,
    TrustedKeysMain,
};

}  // namespace tools
}  // namespace vemo
