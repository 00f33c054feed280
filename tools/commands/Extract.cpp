// upgrade-tool extract: verifies a container and copies one inner file out.

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "tools/ToolText.h"
#include "tools/commands/CommandSupport.h"
#include "tools/commands/Commands.h"
#include "upgradeFile/UpgradeFile.h"

namespace vemo {
namespace tools {

namespace {
using vemo::upgradeFile::UpgradeFile;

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

}  // namespace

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
}  // namespace tools
}  // namespace vemo
