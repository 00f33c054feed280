#include "sim/ArmEmulation.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/SysError.h"
#include "sim/SysIo.h"

namespace vemo {
namespace sim {

namespace {

constexpr char kDebianEmulator[] = "/usr/bin/qemu-arm-static";
constexpr char kHostBinfmt[] = "/proc/sys/fs/binfmt_misc";
constexpr char kEntryName[] = "vemo-arm";

// The start of a 32-bit little-endian ARM ELF executable, and which of its
// bits a kernel looks at before it picks a loader: the ELF magic, class,
// byte order and version, an executable or shared object (02 or 03, PIE
// validators included), and the machine. The OS ABI byte and the padding
// are left open, as the device's kernel ignores them.
constexpr unsigned char kArmMagic[20] = {
    0x7f, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0x28, 0};
constexpr unsigned char kArmMask[20] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0,    0,    0,
    0,    0,    0,    0,    0,    0,    0xfe, 0xff, 0xff, 0xff};

std::string Escaped(const unsigned char* bytes, std::size_t size) {
  std::string text;
  char hex[5];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(hex, sizeof(hex), "\\x%02x", bytes[i]);
    text += hex;
  }
  return text;
}

bool HexBytes(const std::string& hex, std::vector<unsigned char>* bytes) {
  if (hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1) return false;
    bytes->push_back(static_cast<unsigned char>(value));
  }
  return true;
}

}  // namespace

bool BinfmtEntryRunsArm(const std::string& entry) {
  bool enabled = false;
  bool opened = false;
  std::size_t offset = 0;
  std::vector<unsigned char> magic;
  std::vector<unsigned char> mask;
  for (const std::string& line : SplitLines(entry)) {
    std::istringstream in(line);
    std::string key, value;
    in >> key >> value;
    if (key == "enabled") enabled = true;
    if (key == "flags:") opened = value.find('F') != std::string::npos;
    if (key == "offset") offset = std::strtoul(value.c_str(), nullptr, 10);
    if (key == "magic" && !HexBytes(value, &magic)) return false;
    if (key == "mask" && !HexBytes(value, &mask)) return false;
  }
  if (!enabled || !opened || magic.empty()) return false;
  if (mask.empty()) mask.assign(magic.size(), 0xff);
  if (mask.size() != magic.size() || offset + magic.size() > sizeof(kArmMagic))
    return false;
  for (std::size_t i = 0; i < magic.size(); ++i) {
    if ((kArmMagic[offset + i] & mask[i]) != (magic[i] & mask[i])) {
      return false;
    }
  }
  return true;
}

namespace {

bool HostRegistersArm() {
  if (ReadFile(std::string(kHostBinfmt) + "/status", 64).rfind("enabled", 0) !=
      0) {
    return false;
  }
  std::vector<std::string> names;
  if (!ListDirectory(kHostBinfmt, &names)) return false;
  for (const std::string& name : names) {
    if (name == "status" || name == "register") continue;
    if (BinfmtEntryRunsArm(
            ReadFile(std::string(kHostBinfmt) + "/" + name, 4096))) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {

void TakeEmulator(const std::string& path, ArmEmulator* emulator) {
  emulator->path = path;
  const std::vector<std::string> lines =
      SplitLines(ReadFile(path + ".build", 4096));
  emulator->build = lines.empty() ? "" : lines.front();
  emulator->personality = !emulator->build.empty();
}

}  // namespace

void FindArmEmulator(const std::string& programDir, ArmEmulator* emulator) {
  // An installed tree carries the project's emulator beside its programs.
  const std::string beside = programDir + "/qemu-arm";
  if (!programDir.empty() && access(beside.c_str(), X_OK) == 0) {
    TakeEmulator(beside, emulator);
  } else if (access(kDebianEmulator, X_OK) == 0) {
    emulator->path = kDebianEmulator;
    emulator->personality = false;
  }
}

bool IsOldKernelRelease(const std::string& release) {
  return release.rfind("2.6.", 0) == 0;
}

bool UsesOldKernel(const ArmEmulator& emulator, const std::string& release) {
  return emulator.personality && IsOldKernelRelease(release);
}

std::vector<std::string> ArmEmulatorEnvironment(const ArmEmulator& emulator,
                                                const std::string& release) {
  std::vector<std::string> env = {"QEMU_CPU=arm926", "QEMU_UNAME=" + release};
  if (UsesOldKernel(emulator, release)) {
    env.push_back("QEMU_OLD_KERNEL=2.6.35");
  }
  return env;
}

ArmPrograms RegisterArmPrograms(const std::string& emulator,
                                const std::string& mountPoint,
                                std::string* why) {
  if (emulator.empty()) {
    *why =
        "no emulator for 32-bit ARM programs was found (the project's own, "
        "built with it, or qemu-arm-static of Debian's package "
        "qemu-user-static)";
    return ArmPrograms::kNotRunnable;
  }
  // Linux 6.7 and later give each user namespace an instance of its own;
  // older kernels refuse the mount, and the namespace sees the host's.
  if (mount("binfmt_misc", mountPoint.c_str(), "binfmt_misc",
            MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    const std::string mountError = base::SysError("mount binfmt_misc");
    if (HostRegistersArm()) return ArmPrograms::kHostRegistration;
    *why = "this kernel gives the simulator no binfmt_misc of its own (" +
           mountError +
           ") and the host registers no emulator for 32-bit ARM programs "
           "with the F flag; Linux 6.7 or later, or a host registration "
           "such as Debian's qemu-user-static with binfmt-support, makes "
           "them runnable";
    return ArmPrograms::kNotRunnable;
  }
  // F: the kernel opens the emulator now, in this mount namespace, and
  // keeps it open for every later exec. P: the program gets its own
  // argv[0], not its path, as on the device; a multi-call program that
  // runs its applets by exec'ing itself (busybox's shell does, through
  // /proc/self/exe) would otherwise start as whatever its path names.
  const std::string rule = std::string(":") + kEntryName +
                           ":M::" + Escaped(kArmMagic, sizeof(kArmMagic)) +
                           ":" + Escaped(kArmMask, sizeof(kArmMask)) + ":" +
                           emulator + ":FP";
  if (!WriteToFile(mountPoint + "/register", rule)) {
    *why = base::SysError("register " + emulator +
                          " for 32-bit ARM programs in binfmt_misc");
    return ArmPrograms::kNotRunnable;
  }
  return ArmPrograms::kOwnRegistration;
}

}  // namespace sim
}  // namespace vemo
