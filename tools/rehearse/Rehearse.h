// `upgrade-tool rehearse CONTAINER [options]`: a firmware engineer's
// preflight. Runs the exact device program against a simulated device with
// CONTAINER in its RAM disk and reports, for a person or as one JSON object,
// what the run logged and printed and what it left on the device.
//
// Exit status: 0 when the rehearsal ran and the upgrade completed with the
// validator's status 0; 1 when it ran and the upgrade did not complete (or
// the validator failed); 2 when it could not rehearse, with the reason on
// standard error (and in the JSON object with --json).
#ifndef VEMO_TOOLS_REHEARSE_REHEARSE_H_
#define VEMO_TOOLS_REHEARSE_REHEARSE_H_

#include <ostream>
#include <string>
#include <vector>

namespace vemo {
namespace tools {

// args[0] is the command's name ("rehearse"); reports go to `out`, usage
// and errors to `err`.
int Rehearse(const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err);

struct RehearseOptions;

// One rehearsal on one simulated device, in this process, with `options`
// (help and scenarios aside): the JSON object to *json and the report to
// *report, each when given; why it could not rehearse to `err` (and as a
// JSON object to *json). Returns the command's exit status.
int RehearseDevice(const RehearseOptions& options, std::ostream* json,
                   std::ostream* report, std::ostream& err);

// The same with the process's argument vector and standard streams.
int RehearseMain(int argc, char** argv);

// Says on `err` why it could not rehearse and, when `json` is given, says
// it there as the JSON object for that. Returns the exit status for it.
int CannotRehearse(const std::string& why, std::ostream* json,
                   std::ostream& err);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_REHEARSE_REHEARSE_H_
