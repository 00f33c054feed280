/*
 * Builds the version text and the JSON version members from the same two constants, so both
 * outputs name the same build.
 */
#include "tools/ToolVersion.h"

namespace vemo {
namespace tools {

std::string VersionLine() {
  return std::string("upgrade-tool ") + kToolVersion + " (commit " +
         kToolCommit + ")";
}

void WriteVersionMembers(JsonWriter* json) {
  json->Key("schemaVersion")
      .Number(kJsonSchemaVersion)
      .Key("toolVersion")
      .String(kToolVersion)
      .Key("toolCommit")
      .String(kToolCommit);
}

}  // namespace tools
}  // namespace vemo
