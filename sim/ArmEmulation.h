// How the simulated device runs 32-bit ARM programs on this machine: which
// emulator, the settings it is given, and the binfmt_misc registration that
// makes every ARM program the device starts (the upgrader's validator, a
// planted program, whatever those start) run under it.
#ifndef VEMO_SIM_ARMEMULATION_H_
#define VEMO_SIM_ARMEMULATION_H_

#include <string>
#include <vector>

namespace vemo {
namespace sim {

struct ArmEmulator {
  std::string path;  // host path; empty when there is none
  // The project's own build, which knows the 2.6.35 personality; Debian's
  // qemu-arm-static, the fallback, does not.
  bool personality = false;
  // What the project's build was made from ("Debian's qemu 1:7.2+dfsg-7+…",
  // the first line of the file path + ".build"); empty for any other.
  std::string build;
};

// How the device's exec of an ARM program reaches the emulator.
enum class ArmPrograms {
  kNotRunnable,       // it fails, as on a machine without emulation
  kOwnRegistration,   // the simulator's own binfmt_misc registration
  kHostRegistration,  // the host's registration for ARM, which it sees
};

// The project's emulator when it is there (programDir's qemu-arm: a build
// and an installed tree both carry it beside their programs), else Debian's
// qemu-arm-static. A qemu-arm without its ".build"
// file beside it is a copy of Debian's (the build's stand-in when no source
// could be had): it has no personality. Leaves *emulator untouched (path
// empty) when none is.
void FindArmEmulator(const std::string& programDir, ArmEmulator* emulator);

// Whether a kernel `release` turns the 2.6.35 personality on ("2.6.x").
bool IsOldKernelRelease(const std::string& release);

// Whether `emulator` runs programs with the 2.6.35 personality on a device
// of kernel `release`: it has the personality and the release is old.
bool UsesOldKernel(const ArmEmulator& emulator, const std::string& release);

// The environment entries that set up the emulator in every process it
// runs: the CPU (arm926), the release it reports and, for an emulator with
// the personality and an old release, the personality itself. The emulator
// reads them at each start, so programs started by emulated programs get
// them as well.
std::vector<std::string> ArmEmulatorEnvironment(const ArmEmulator& emulator,
                                                const std::string& release);

// Whether the text of a host binfmt_misc entry (a file of
// /proc/sys/fs/binfmt_misc) is an enabled registration with the F flag
// that matches 32-bit little-endian ARM executables.
bool BinfmtEntryRunsArm(const std::string& entry);

// Makes the exec of a 32-bit little-endian ARM ELF program in the calling
// process's user namespace run `emulator`: mounts that namespace's own
// binfmt_misc instance at `mountPoint` (an existing directory, which must
// stay mounted for as long as programs run) and registers the emulator
// there. The registration opens the emulator at once, so it need not be
// visible where the programs run. Where the kernel gives namespaces no
// instance of their own, a host registration for ARM that opened its
// emulator likewise is what programs get. Returns which, or kNotRunnable
// with the reason in *why (an empty `emulator` is one: none was found).
ArmPrograms RegisterArmPrograms(const std::string& emulator,
                                const std::string& mountPoint,
                                std::string* why);

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_ARMEMULATION_H_
