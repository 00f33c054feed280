// The tools' version: the project's version and the commit they were built
// from ("unknown" when built outside a git tree), as `--version` prints them
// and the JSON outputs carry them.
#ifndef VEMO_TOOLS_TOOLVERSION_H_
#define VEMO_TOOLS_TOOLVERSION_H_

#include <string>

#include "tools/JsonWriter.h"

namespace vemo {
namespace tools {

extern const char kToolVersion[];
extern const char kToolCommit[];

// The version of the JSON outputs' layout, raised whenever a member changes
// meaning, goes away or is added (2: each padded text's NAMEUnpadded), as
// the schemas are exact.
constexpr int kJsonSchemaVersion = 2;

// "upgrade-tool VERSION (commit COMMIT)", with no newline.
std::string VersionLine();

// The members that open every JSON output of the tool: "schemaVersion",
// "toolVersion" and "toolCommit".
void WriteVersionMembers(JsonWriter* json);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_TOOLVERSION_H_
