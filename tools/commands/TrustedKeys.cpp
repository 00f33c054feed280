// upgrade-tool trusted-keys: lists what a built upgrader trusts.

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "tools/ElfSection.h"
#include "tools/ToolText.h"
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
    "Exit status: 0 listed; 1 UPGRADER is a build without keys or its\n"
    "section is damaged; 2 usage error or UPGRADER is no ELF program.\n";

std::vector<CommandOption> DescribedOptions() { return {}; }

}  // namespace

// The section's layout is that of upgrader/TrustedKeys.h.
int TrustedKeysMain(int argc, char** argv) {
  const std::string kCommand = "trusted-keys";
  std::vector<std::string> operands;
  const int status = ReadCommandLine(argc, argv, kTrustedKeysCommand, {},
                                     CollectInto(&operands));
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
const CommandSpec kTrustedKeysCommand = {
    "trusted-keys",    "list the keys a built upgrader trusts",
    "UPGRADER",        kTrustedKeysAbout,
    kTrustedKeysNotes, DescribedOptions,
    TrustedKeysMain,
};

}  // namespace tools
}  // namespace vemo
