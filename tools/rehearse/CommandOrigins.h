// Which program answers each command the runner runs on a device built
// from a root image, and whether it is the image's or a stand-in. The
// answers come from the device itself: on a twin of the rehearsed device,
// before the run, the image's own /bin/sh is asked how it finds each
// command the runner gives it (a busybox shell answers with its own
// applets before any program on PATH), and PATH is searched for the
// programs the runner starts itself.
#ifndef VEMO_TOOLS_REHEARSE_COMMANDORIGINS_H_
#define VEMO_TOOLS_REHEARSE_COMMANDORIGINS_H_

#include <string>
#include <vector>

#include "sim/Scenario.h"

namespace vemo {
namespace tools {

struct CommandOrigin {
  std::string command;       // "touch"
  bool throughShell = true;  // run as "sh -c ...", else started directly
  // What answers it: a device path ("/bin/touch"), "" when nothing does,
  // or the command's own name when the shell answers it itself (a
  // built-in or an applet of a multi-call shell).
  std::string found;
  // The file a found path leads to through its links ("/bin/busybox"), or
  // the shell's own file for a command the shell answers itself.
  std::string program;
  std::string from;  // "image", "stand-in" or "missing"
};

// Asks a twin of the device of `scenario` (which must have a root image).
// False with *error when the twin could not be built or did not answer.
bool FindCommandOrigins(const sim::Scenario& scenario,
                        std::vector<CommandOrigin>* origins,
                        std::string* error);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_REHEARSE_COMMANDORIGINS_H_
