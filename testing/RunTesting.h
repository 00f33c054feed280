// Shared pieces of the end-to-end tests of the upgrade run: the log lines
// and device paths they name, the container they pack, the run itself and
// the checks of the hand-off every run ends with. Test-only.
#ifndef VEMO_TESTING_RUNTESTING_H_
#define VEMO_TESTING_RUNTESTING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/Result.h"
#include "sim/Scenario.h"
#include "testing/ContainerBuilder.h"

namespace vemo {
namespace test {

inline constexpr char kStartLine[] = "3 Upg: V0.0.1: Beginning upgrade\n";
inline constexpr char kSuccessLine[] = "7 Successfully upgraded firmware\n";
inline constexpr char kMarker[] = "/etc/upgrade_started";
inline constexpr char kWaitMarker[] = "/tmp/ramdisk/zel-wait-during-startup";
inline constexpr char kFeeder[] = "/opt/wdfeeder";
inline constexpr char kContainerName[] = "udfirmware";
inline constexpr char kContainer[] = "/tmp/ramdisk/udfirmware";
inline constexpr char kWatchdogCall[] = "/dev/watchdog -T 5";

// Sizes the runs' free-space arithmetic is written in: the page of the
// device's file systems and what the run asks to have free on "/".
inline constexpr std::uint64_t kMiB = 1u << 20;
inline constexpr std::uint64_t kPage = 4096;
inline constexpr std::uint64_t kRequired = 26214400;

// The bytes of a built container, as sim::File takes them.
std::string AsString(const test::ContainerBytes& bytes);

// A container laid out as the run expects: inner files 0 and 1 are
// "inner file 0" and "inner file 1", inner files 2, 3 and 4 the validator,
// the kernel image and the database. Only the first `count` inner files are
// kept.
std::string PackContainer(const std::string& validator,
                          const std::string& kernelImage,
                          const std::string& database, std::size_t count = 5);

// The line the run logs for an entry of the RAM disk that is not root's own:
// `name` is the entry's name, without control characters.
std::string SkippedLine(const std::string& name);

// `file` owned by user and group 1000, another user of the device; only
// root on the host can plant it.
sim::PlantedFile OtherUsers(sim::PlantedFile file);

// A device whose RAM disk holds `container` under `name`.
sim::Scenario DeviceWith(const std::string& container,
                         const std::string& name = kContainerName);

// Disposable files for the cleanup, one MiB each but two small ones: the
// static files (2 MiB), the module tree of a kernel that is not running
// (the scenario's default kernel is 2.6.35.3-00227-geccd148, whose tree
// stays), three log archives (oldest first: the messages archive, the home
// log, the syslog archive) and an extra program. "/usr/share/doc/README"
// and "/var/log/messages" are listed in no stage and must survive every
// run.
std::vector<sim::PlantedFile> CleanupDeviceFiles();

// What each stage of the cleanup deletes of them, sorted.
inline const std::vector<std::string> kStaticDeleted = {
    "/tmp/file-copy", "/usr/share/gtk-doc", "/usr/share/gtk-doc/html",
    "/usr/share/gtk-doc/html/index.html"};
inline const std::vector<std::string> kKernelDeleted = {
    "/lib/modules/2.6.35.3", "/lib/modules/2.6.35.3/kernel",
    "/lib/modules/2.6.35.3/kernel/fs.ko"};
inline const std::vector<std::string> kOldestLogDeleted = {
    "/var/log/messages.1.gz"};
inline const std::vector<std::string> kLogsDeleted = {
    "/home/logs/log-00000.txt.gz", "/var/log/messages.1.gz",
    "/var/log/syslog.1.gz"};
inline const std::vector<std::string> kExtraDeleted = {"/usr/bin/rsync"};

// Runs the upgrader on a device built from `scenario` and returns what it
// saw. A device that could not be built or a run that timed out fails the
// calling test; the result is returned all the same. An upgrader that ran
// emulated (the device build) also fails it with any system call or flag
// that Linux 2.6.35 lacks; the calls it made are added, one per line, to
// the file $VEMO_SYSCALL_REPORT names, when set.
sim::Result RunOrFail(const sim::Scenario& scenario);

// The upgrader the suite runs: $VEMO_UPGRADER, or empty for the build's own.
std::string UpgraderUnderTest();

// The program directory of the device build when the upgrader under test
// is one (a 32-bit ARM program; its helper programs lie beside it), with a
// trailing slash; empty otherwise.
std::string DeviceBuildDir();

// The device-state beside the upgrader under test: the device build's when
// that is the one, else the host build's.
std::string DeviceStateUnderTest();

// strerror(error) as the C library of the upgrader under test words it: the
// device build's helper errno-text, run beside it, tells for the device
// build; the host's strerror for the host build.
std::string RunnerErrorText(int error);

// The hand-off every run but the one without an argument ends with: the
// service manager was interrupted once and survived, the feeder was started
// exactly when `feederStarted` says and is not running, nothing the run
// started is left running, and the watchdog command ran once.
void ExpectHandOff(const sim::Result& result, bool feederStarted = true);

// ExpectHandOff for a run that started the feeder `feeder`, and also that
// the feeder's file was deleted.
void ExpectHandOffDeleting(const sim::Result& result,
                           const std::string& feeder = kFeeder);

}  // namespace test
}  // namespace vemo

#endif  // VEMO_TESTING_RUNTESTING_H_
