// device-state: writes a JSON manifest of this device's state to standard
// output, for a rehearsal of an upgrade on a simulated device like it. It
// only reads: metadata, never a file's contents, and no link is followed.
#include <cstring>
#include <string>

#include "base/FdIo.h"
#include "upgrader/state/CaptureRoots.h"
#include "upgrader/state/StateCapture.h"

namespace {

using vemo::upgrader::state::CaptureRoots;
using vemo::upgrader::state::kMaxEntries;
using vemo::upgrader::state::StateCapture;

// Shared by Help and Refuse, so both show the same synopsis.
const char kUsage[] = "usage: device-state [--help] [FEEDER]\n";

std::string Help() {
  // Taken from the constant, so the text follows when the limit changes.
  const std::string limit = std::to_string(kMaxEntries);
  return std::string(kUsage) +
         "\n"
         "Writes one JSON manifest of this device's state to standard output,\n"
         "what a rehearsal of an upgrade needs: the kernel's version text\n"
         "(/proc/version), the size and free space of \"/\" and of the RAM "
         "disk\n"
         "(/tmp/ramdisk), what /etc/fstab says of the RAM disk, and the name,\n"
         "type, size, mode, owner, modification time and link target of every\n"
         "entry at and below the paths the upgrader and its cleanup look at:\n"
         "its markers and files, the RAM disk, the cleanup's lists, the "
         "kernel\n"
         "module trees, the log folders and FEEDER, the watchdog feeder's "
         "path\n"
         "as the upgrader is given it.\n"
         "\n"
         "It copies no file's contents, follows no symbolic link and changes\n"
         "nothing. An entry it cannot read is reported as such in the\n"
         "manifest. It stops past " +
         limit +
         " entries.\n"
         "\n"
         "Exit status: 0 with the whole manifest written; 1 when it stopped\n"
         "(more than " +
         limit +
         " entries, or standard output could not be written),\n"
         "the reason on standard error and the manifest cut short; 2 for a\n"
         "wrong command line.\n";
}

// Writes to standard error, so standard output never holds text that could pass for a manifest,
// and returns 2 for main to hand on as the exit status.
int Refuse(const std::string& why) {
  const std::string text = "device-state: " + why + "\n" + kUsage;
  vemo::base::WriteAll(2, text);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string feeder;
  // Arguments are handled strictly from left to right: "--help" after a path still prints the
  // help, but after an unknown option it is not reached. Help goes to standard output, and a
  // failed write there gives status 1.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      return vemo::base::WriteAll(1, Help()) ? 0 : 1;
    }
    // Catches a lone "-" too, so a feeder path cannot begin with a dash.
    if (arg[0] == '-') return Refuse(std::string("unknown option ") + arg);
    if (!feeder.empty()) return Refuse("one FEEDER at most");
    feeder = arg;
  }
  // A relative feeder is accepted on the command line, but CaptureRoots leaves it out of the
  // roots.
  StateCapture capture("", CaptureRoots(feeder));
  std::string error;
  // Part of the manifest may already be on standard output, so the reason goes to standard error
  // and the exit status marks the output as incomplete.
  if (!capture.Write(1, &error)) {
    vemo::base::WriteAll(2, "device-state: " + error + "\n");
    return 1;
  }
  return 0;
}
