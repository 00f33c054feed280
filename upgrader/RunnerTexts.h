// The runner's fixed device paths and log texts that tell, from outside,
// how a run went: the markers it leaves while an upgrade is unfinished, the
// RAM disk it takes the container from, the free space it makes on "/",
// and the lines it logs when the validator has spoken. The runner uses them
// to do its work and `upgrade-tool rehearse` to judge a run, so the two
// cannot drift apart. Tests spell the texts out on their own.
#ifndef VEMO_UPGRADER_RUNNERTEXTS_H_
#define VEMO_UPGRADER_RUNNERTEXTS_H_

namespace vemo {
namespace upgrader {

// Present from the start of a run until the validator passes.
inline constexpr char kUpgradeStartedMarker[] = "/etc/upgrade_started";
// Created at the start of a run; the remount of the RAM disk removes it.
inline constexpr char kWaitMarker[] = "/tmp/ramdisk/zel-wait-during-startup";
// Holds the container, and after the install the three files.
inline constexpr char kRamDisk[] = "/tmp/ramdisk/";

// Where the run extracts the validator, the kernel image and the database
// of the container before it installs them.
inline constexpr char kValidatorPath[] = "/tmp/fs-validator";
inline constexpr char kKernelImagePath[] = "/tmp/kernel_image";
inline constexpr char kDatabasePath[] = "/tmp/filesystem.db";

// Free bytes "/" must have before the container is looked for: room for the
// three extracted files, 25 MiB.
inline constexpr unsigned int kRequiredFreeSpace = 26214400;

// Logged when the cleanup cannot make the room the run requires on "/":
// the run ends there, with the container as it was.
inline constexpr char kCleanupFailedLine[] =
    "Unable to sufficiently cleanup the OS\n";

// Logged when the validator exits 0.
inline constexpr char kSuccessLine[] = "Successfully upgraded firmware\n";
// Logged when it does not, followed by its status and "\n".
inline constexpr char kValidationFailedLine[] =
    "Firmware validation failed with status ";

// The environment entry a host build of the runner requires before it does
// anything, and what it writes to standard error, alone, when it is missing.
inline constexpr char kSimulatedDeviceEntry[] = "VEMO_SIMULATED_DEVICE=1";
inline constexpr char kHostBuildRefusal[] =
    "upgrader: this host build runs only on a simulated device "
    "(VEMO_SIMULATED_DEVICE=1 is not set); nothing was done\n";

}  // namespace upgrader
}  // namespace vemo

#endif  // VEMO_UPGRADER_RUNNERTEXTS_H_
