// The rehearsal as one JSON object for programs: the same facts as the
// human report, texts as JSON strings with every byte kept.
#ifndef VEMO_TOOLS_REHEARSE_REHEARSEJSON_H_
#define VEMO_TOOLS_REHEARSE_REHEARSEJSON_H_

#include <ostream>
#include <string>

#include "tools/rehearse/Judgement.h"

namespace vemo {
namespace tools {

void PrintJson(const Rehearsal& rehearsal, std::ostream& out);

// The object printed instead when the rehearsal could not run.
void PrintCannotRehearseJson(const std::string& why, std::ostream& out);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_REHEARSE_REHEARSEJSON_H_
