// Parses a container with the reader's progress lines kept off standard
// output, for commands whose output is meant for programs (JSON) or is a
// report of its own.
#ifndef VEMO_TOOLS_SILENTPARSE_H_
#define VEMO_TOOLS_SILENTPARSE_H_

#include <string>

#include "upgradeFile/UpgradeFile.h"

namespace vemo {
namespace tools {

// Parses `path` with stdout pointed at /dev/null. Returns false, with
// *error, only when stdout could not be redirected; *parsed is then unset.
// stdout is restored and every descriptor opened here is closed either way.
bool ParseSilently(upgradeFile::UpgradeFile* reader, const std::string& path,
                   bool* parsed, std::string* error);
// The same for the open file `fd` (UpgradeFile::ParseDescriptor).
bool ParseSilently(upgradeFile::UpgradeFile* reader, int fd, bool* parsed,
                   std::string* error);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_SILENTPARSE_H_
