#include "tools/rehearse/Rehearse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "sim/ElfProgram.h"
#include "sim/HostTree.h"
#include "sim/RootImage.h"
#include "sim/Simulator.h"
#include "sim/SysIo.h"
#include "tools/CommandLine.h"
#include "tools/ProgramDir.h"
#include "tools/RegularFile.h"
#include "tools/ToolText.h"
#include "tools/ToolVersion.h"
#include "tools/rehearse/CommandOrigins.h"
#include "tools/rehearse/Fleet.h"
#include "tools/rehearse/Judgement.h"
#include "tools/rehearse/RehearseJson.h"
#include "tools/rehearse/RehearseOptions.h"
#include "tools/rehearse/RehearseReport.h"
#include "tools/rehearse/StateManifest.h"
#include "tools/rehearse/Workers.h"
#include "upgradeFile/ContainerLayout.h"
#include "upgrader/RunnerTexts.h"

namespace vemo {
namespace tools {

namespace {

constexpr std::uint64_t kPageSize = 4096;

std::string BaseName(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Its architecture from the first bytes of a program.
std::string ArchitectureOf(const std::string& head) {
  sim::ElfProgram elf;
  if (!sim::ParseElfProgram(reinterpret_cast<const unsigned char*>(head.data()),
                            head.size(), &elf)) {
    return head.rfind("#!", 0) == 0 ? "script" : "not an ELF program";
  }
  return elf.architecture;
}

// How the device ran an ARM program other than the upgrader.
void DescribeEmulation(const sim::Result& result, bool viaRegistration,
                       const sim::Scenario& scenario,
                       RehearsedProgram* program) {
  program->emulated =
      !viaRegistration || result.armPrograms != sim::ArmPrograms::kNotRunnable;
  if (!program->emulated) return;
  program->kernelRelease = scenario.KernelRelease();
  if (viaRegistration &&
      result.armPrograms == sim::ArmPrograms::kHostRegistration) {
    program->emulator = "the host's binfmt_misc registration";
    return;
  }
  program->emulator = result.armEmulator;
  program->emulatorBuild = result.armEmulatorBuild;
  program->oldKernel = result.oldKernel;
}

bool DescribeProgram(const sim::Result& result, const sim::Scenario& scenario,
                     RehearsedProgram* program, std::string* error) {
  // The MD5 is the simulator's, of the copy that ran; the first bytes of
  // the host file only tell the architecture.
  std::string head;
  if (!sim::RangeMd5(result.upgrader, 0, sim::kToTheEnd, &head, nullptr,
                     error)) {
    return false;
  }
  program->md5 = result.upgraderMd5;
  program->path = result.upgrader;
  program->architecture = ArchitectureOf(head);
  if (result.emulated) DescribeEmulation(result, false, scenario, program);
  return true;
}

// Where inner file 2's payload lies, from the headers alone: the magics,
// and each inner size within the total that the container header sets. The
// run verifies every digest; this only has to find the validator, so a 40
// MiB container costs a few reads, not a second hashing pass. False when
// the headers do not lead to an inner file 2.
bool FindValidator(int fd, std::uint64_t* offset, std::uint32_t* size) {
  namespace layout = upgradeFile::layout;
  unsigned char header[layout::kHeaderSize];
  std::size_t got = 0;
  if (!base::ReadFully(fd, header, sizeof(header), &got) ||
      got != sizeof(header) ||
      std::memcmp(header + layout::kContainerMagicOffset,
                  layout::kContainerMagic, layout::kContainerMagicSize) != 0) {
    return false;
  }
  const std::uint64_t total =
      layout::ReadBE32(header + layout::kFileSizeOffset);
  std::uint64_t position = layout::kHeaderSize;
  std::uint64_t payloads = 0;
  for (int index = 0; index <= 2; ++index) {
    if (index > 0 && payloads >= total) return false;  // the container ended
    if (pread(fd, header, sizeof(header), static_cast<off_t>(position)) !=
            static_cast<ssize_t>(sizeof(header)) ||
        std::memcmp(header + layout::kInnerMagicOffset, layout::kInnerMagic,
                    layout::kInnerMagicSize) != 0) {
      return false;
    }
    const std::uint32_t inner =
        layout::ReadBE32(header + layout::kInnerFileSizeOffset);
    if (payloads + inner > total) return false;
    position += layout::kHeaderSize;
    if (index == 2) {
      *offset = position;
      *size = inner;
      return true;
    }
    position += inner;
    payloads += inner;
  }
  return false;
}

// What a release engineer should know about the container before the run:
// its validator's kind and MD5, and an empty validator, which the shell
// runs as a script that does nothing and exits 0, so that it passes every
// upgrade. A container whose headers do not lead to a validator has
// neither.
bool InspectContainer(const std::string& path, Rehearsal* rehearsal,
                      std::string* error) {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  {
    base::ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || !FindValidator(fd.get(), &offset, &size)) return true;
  }
  std::string head;
  if (!sim::RangeMd5(path, offset, size, &head, &rehearsal->validator.md5,
                     error)) {
    return false;
  }
  rehearsal->haveValidator = true;
  rehearsal->validatorSize = size;
  rehearsal->validator.path = "inner file 2";
  rehearsal->validator.architecture =
      size == 0 ? "empty" : ArchitectureOf(head);
  if (size == 0) {
    rehearsal->warnings.push_back(
        "the validator (inner file 2) is empty: the device's shell runs an "
        "empty file as a script that passes");
  }
  return true;
}

struct Prepared {
  sim::Scenario scenario;
  Rehearsal rehearsal;
};

// Without a root size, the image may take this much: the device's "/" is
// a tmpfs, held in this machine's memory.
constexpr std::uint64_t kLargestDefaultRoot = 4ull << 30;
// Free space on an image's root when no --free is given: what a root of
// the simulator's own tree has.
constexpr std::uint64_t kDefaultImageFree = 64ull << 20;
// Room beside the image for what the simulator adds to "/": the feeder,
// /etc/fstab, the folders of its mounts.
constexpr std::uint64_t kImageSlack = 4ull << 20;

// Reads the root image once before any device exists: a refused image is
// refused here with the reason, and the report can say what the device was
// not given. Sets the root size when none was given.
bool SurveyImage(const RehearseOptions& options, Prepared* prepared,
                 std::string* error) {
  sim::Scenario& scenario = prepared->scenario;
  Rehearsal& rehearsal = prepared->rehearsal;
  base::ScopedFd fd;
  struct stat st;
  if (!OpenRegular(options.rootImage, 0, &fd, &st, error)) return false;
  const sim::RootImageLimits limits = sim::RootImageLimits::ForRoot(
      options.haveRootSize ? options.rootSize : kLargestDefaultRoot);
  if (!sim::SurveyRootImage(fd.get(), options.rootImage, limits,
                            &rehearsal.rootImageSummary, error)) {
    return false;
  }
  rehearsal.rootImage = options.rootImage;
  scenario.rootImage = options.rootImage;
  if (!options.haveRootSize) {
    std::uint64_t planted = 0;
    for (const sim::PlantedFile& file : scenario.files) {
      planted += (file.size + kPageSize - 1) / kPageSize * kPageSize;
    }
    scenario.rootSize =
        rehearsal.rootImageSummary.bytes + planted + kImageSlack +
        (options.haveFree ? options.freeBytes : kDefaultImageFree);
  }
  const sim::RootImageSummary& summary = rehearsal.rootImageSummary;
  if (!summary.notCreated.empty()) {
    std::string list;
    for (const std::string& item : summary.notCreated) {
      list += (list.empty() ? "" : ", ") + item;
    }
    rehearsal.warnings.push_back(
        "the root image's device nodes, FIFOs and sockets are not made on "
        "the simulated device: " +
        list);
  }
  return true;
}

// The device and what is known of the container before any run: every
// refusal that needs no device comes from here, before a folder is made.
bool Prepare(const RehearseOptions& options, Prepared* prepared,
             std::string* error) {
  sim::Scenario& scenario = prepared->scenario;
  scenario.rootSize = options.rootSize;
  if (options.haveFree) scenario.freeBytes = options.freeBytes;
  if (options.haveKernel) scenario.kernelVersion = options.kernel;
  if (options.haveWatchdog) scenario.argv = {"upgrader", options.watchdog};
  scenario.upgrader = options.upgrader;
  // The option's default, so that a whole suite of rehearsals, or a user,
  // can point the tool at another build (the device's) without it.
  const char* chosen = std::getenv("VEMO_UPGRADER");
  if (scenario.upgrader.empty() && chosen != nullptr && *chosen != '\0') {
    scenario.upgrader = chosen;
  }
  scenario.programDir = ToolProgramDir();
  if (!options.plant.empty() &&
      !sim::LoadHostTree(options.plant, &scenario.files, error)) {
    return false;
  }
  if (!options.state.empty()) {
    // Both would make the device's "/", each its own way.
    if (!options.rootImage.empty()) {
      *error =
          "--state and --root-image both build the device's \"/\": "
          "give one";
      return false;
    }
    if (!LoadStateManifest(options.state, &scenario, error)) return false;
  }
  if (!options.rootImage.empty() && !SurveyImage(options, prepared, error)) {
    return false;
  }
  Rehearsal& rehearsal = prepared->rehearsal;
  rehearsal.container = options.container;
  rehearsal.name =
      options.name.empty() ? BaseName(options.container) : options.name;
  if (rehearsal.name.compare(0, 2, "ud") != 0) {
    rehearsal.warnings.push_back(
        "the container's name in the RAM disk, \"" + rehearsal.name +
        "\", does not begin with \"ud\": the run takes only an entry whose "
        "name begins with \"ud\" and will not find it (see --name)");
  }
  sim::PlantedFile container;
  if (!sim::HostFile(options.container, upgrader::kRamDisk + rehearsal.name,
                     &container, error)) {
    return false;
  }
  // A captured state brings its own RAM disk.
  const std::uint64_t ramDiskSize =
      options.state.empty() ? options.ramDiskSize : scenario.ramDiskSize;
  // A tmpfs holds whole pages. The size is the file's, not its blocks: a
  // sparse file takes all of it in the RAM disk.
  const std::uint64_t pages = (container.size + kPageSize - 1) / kPageSize;
  if (pages * kPageSize > ramDiskSize) {
    *error = "the container (" + std::to_string(container.size) +
             " bytes) does not fit in the RAM disk of " +
             std::to_string(ramDiskSize) +
             (options.state.empty() ? " bytes (see --ramdisk-size)"
                                    : " bytes of the captured state");
    return false;
  }
  scenario.ramDiskSize = ramDiskSize;
  scenario.files.push_back(container);
  return InspectContainer(options.container, &rehearsal, error);
}

// The run on the device and its reports.
int RunPrepared(Prepared* prepared, std::ostream* json, std::ostream* report,
                std::ostream& err) {
  std::string error;
  const sim::Scenario& scenario = prepared->scenario;
  Rehearsal& rehearsal = prepared->rehearsal;
  if (!sim::SimulatorAvailable(&error, scenario.programDir)) {
    return CannotRehearse(error, json, err);
  }
  // Asked before the run, of a twin device: the run may delete what
  // answers.
  if (!scenario.rootImage.empty() &&
      !FindCommandOrigins(scenario, &rehearsal.commands, &error)) {
    return CannotRehearse(error, json, err);
  }
  sim::Result result;
  if (!sim::Run(scenario, &result, &error)) {
    return CannotRehearse(error, json, err);
  }
  if (!DescribeProgram(result, scenario, &rehearsal.program, &error)) {
    return CannotRehearse(error, json, err);
  }
  // The device would run an ARM validator; a failure to run it here is this
  // machine's, never the container's.
  const bool armValidator = rehearsal.haveValidator &&
                            rehearsal.validator.architecture == "32-bit ARM";
  if (armValidator && result.armPrograms == sim::ArmPrograms::kNotRunnable) {
    return CannotRehearse(
        "the validator is a 32-bit ARM program, and this "
        "machine cannot run ARM programs inside the "
        "simulated device: " +
            result.armProgramsWhy,
        json, err);
  }
  if (armValidator) {
    DescribeEmulation(result, true, scenario, &rehearsal.validator);
  }
  rehearsal.scenario = &scenario;
  rehearsal.result = &result;
  rehearsal.outcome = Judge(result);
  if (json != nullptr) PrintJson(rehearsal, *json);
  if (report != nullptr) PrintReport(rehearsal, *report);
  return rehearsal.outcome.toolExit;
}

}  // namespace

int CannotRehearse(const std::string& why, std::ostream* json,
                   std::ostream& err) {
  err << "upgrade-tool rehearse: cannot rehearse: " << why << "\n";
  if (json != nullptr) PrintCannotRehearseJson(why, *json);
  return kCannotRehearse;
}

int RehearseDevice(const RehearseOptions& options, std::ostream* json,
                   std::ostream* report, std::ostream& err) {
  Prepared prepared;
  std::string error;
  if (!Prepare(options, &prepared, &error)) {
    return CannotRehearse(error, json, err);
  }
  return RunPrepared(&prepared, json, report, err);
}

int Rehearse(const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err) {
  RehearseOptions options;
  std::string error;
  if (!ParseRehearseOptions(args, &options, &error)) {
    if (AsksForJson(args)) PrintCannotRehearseJson(error, out);
    PrintUsageError("rehearse", error, err);
    return kCannotRehearse;
  }
  if (options.help) {
    out << HelpText(kRehearseCommand);
    return kRehearseCompleted;
  }
  if (options.version) {
    out << VersionLine() << "\n";
    return kRehearseCompleted;
  }
  if (!options.scenarios.empty()) return RehearseFleet(options, out, err);
  std::ostream* const json = options.json ? &out : nullptr;
  Prepared prepared;
  if (!Prepare(options, &prepared, &error)) {
    return CannotRehearse(error, json, err);
  }
  // The run goes on in a worker, so that an interrupted one leaves neither
  // its devices nor their folders behind.
  Workers workers;
  if (!workers.Open(&error)) return CannotRehearse(error, json, err);
  std::size_t id = 0;
  const bool started = workers.Start(
      [&prepared, json](std::ostream& workerOut, std::ostream& workerErr) {
        return RunPrepared(&prepared, json != nullptr ? &workerOut : nullptr,
                           json != nullptr ? nullptr : &workerOut, workerErr);
      },
      &id, &error);
  Workers::Finished finished;
  if (!started || !workers.WaitAny(&finished, &error)) {
    return CannotRehearse(error, json, err);
  }
  out << finished.out;
  err << finished.err;
  return finished.status;
}

int RehearseMain(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return Rehearse(args, std::cout, std::cerr);
}

}  // namespace tools
}  // namespace vemo
