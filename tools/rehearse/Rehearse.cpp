#include "tools/rehearse/Rehearse.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <iostream>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "sim/ElfProgram.h"
#include "sim/HostTree.h"
#include "sim/Simulator.h"
#include "tools/CommandLine.h"
#include "tools/SilentParse.h"
#include "tools/ToolText.h"
#include "tools/rehearse/Judgement.h"
#include "tools/rehearse/RehearseJson.h"
#include "tools/rehearse/RehearseOptions.h"
#include "tools/rehearse/RehearseReport.h"
#include "upgradeFile/Md5.h"
#include "upgrader/RunnerTexts.h"

namespace vemo {
namespace tools {

namespace {

// The RAM disk holds the container before the run remounts it: at least
// this much, and always room for the container.
constexpr std::uint64_t kMinRamDisk = 64ull << 20;
constexpr std::uint64_t kRamDiskSlack = 4ull << 20;

std::string BaseName(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The MD5 of the file at `path`, in lower-case hex.
bool FileMd5(const std::string& path, std::string* hex, std::string* error) {
  base::ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *error = base::SysError("open " + path);
    return false;
  }
  upgradeFile::Md5State state;
  md5_init(&state);
  unsigned char buffer[65536];
  for (;;) {
    std::size_t got = 0;
    if (!base::ReadFully(fd.get(), buffer, sizeof(buffer), &got)) {
      *error = base::SysError("read " + path);
      return false;
    }
    md5_append(&state, buffer, static_cast<int>(got));
    if (got < sizeof(buffer)) break;
  }
  unsigned char digest[16];
  md5_finish(&state, digest);
  *hex = Hex(digest, sizeof(digest));
  return true;
}

bool DescribeProgram(const sim::Result& result, const sim::Scenario& scenario,
                     RehearsedProgram* program, std::string* error) {
  sim::ElfProgram elf;
  if (!sim::ReadElfProgram(result.upgrader, &elf, error) ||
      !FileMd5(result.upgrader, &program->md5, error)) {
    return false;
  }
  program->path = result.upgrader;
  program->architecture = elf.architecture;
  program->emulated = result.emulated;
  if (result.emulated) program->kernelRelease = scenario.KernelRelease();
  return true;
}

// The shell runs an empty file as a script that does nothing and exits 0,
// so an empty validator passes every upgrade.
std::vector<std::string> ContainerWarnings(const std::string& path) {
  upgradeFile::UpgradeFile reader;
  bool parsed = false;
  std::string ignored;
  if (!ParseSilently(&reader, path, &parsed, &ignored) || !parsed ||
      reader.InnerFileCount() <= 2 || reader.Record(2).size != 0) {
    return {};
  }
  return {"the validator (inner file 2) is empty: the device's shell runs an "
          "empty file as a script that passes"};
}

int CannotRehearse(const RehearseOptions& options, const std::string& why,
                   std::ostream& out, std::ostream& err) {
  err << "upgrade-tool rehearse: cannot rehearse: " << why << "\n";
  if (options.json) PrintCannotRehearseJson(why, out);
  return kCannotRehearse;
}

}  // namespace

int Rehearse(const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err) {
  RehearseOptions options;
  std::string error;
  if (!ParseRehearseOptions(args, &options, &error)) {
    PrintUsageError("rehearse", error, err);
    return kCannotRehearse;
  }
  if (options.help) {
    out << kRehearseHelp;
    return kRehearseCompleted;
  }

  sim::Scenario scenario;
  scenario.rootSize = options.rootSize;
  if (options.haveFree) scenario.freeBytes = options.freeBytes;
  if (options.haveKernel) scenario.kernelVersion = options.kernel;
  if (options.haveWatchdog) scenario.argv = {"upgrader", options.watchdog};
  scenario.upgrader = options.upgrader;
  if (!options.plant.empty() &&
      !sim::LoadHostTree(options.plant, &scenario.files, &error)) {
    return CannotRehearse(options, error, out, err);
  }
  Rehearsal rehearsal;
  rehearsal.container = options.container;
  rehearsal.name =
      options.name.empty() ? BaseName(options.container) : options.name;
  sim::PlantedFile container;
  if (!sim::HostFile(options.container, upgrader::kRamDisk + rehearsal.name,
                     &container, &error)) {
    return CannotRehearse(options, error, out, err);
  }
  scenario.ramDiskSize =
      std::max<std::uint64_t>(kMinRamDisk, container.size + kRamDiskSlack);
  scenario.files.push_back(container);
  rehearsal.warnings = ContainerWarnings(options.container);

  if (!sim::SimulatorAvailable(&error)) {
    return CannotRehearse(options, error, out, err);
  }
  sim::Result result;
  if (!sim::Run(scenario, &result, &error)) {
    return CannotRehearse(options, error, out, err);
  }
  if (!DescribeProgram(result, scenario, &rehearsal.program, &error)) {
    return CannotRehearse(options, error, out, err);
  }
  rehearsal.scenario = &scenario;
  rehearsal.result = &result;
  rehearsal.outcome = Judge(result);
  if (options.json) {
    PrintJson(rehearsal, out);
  } else {
    PrintReport(rehearsal, out);
  }
  return rehearsal.outcome.toolExit;
}

int RehearseMain(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return Rehearse(args, std::cout, std::cerr);
}

}  // namespace tools
}  // namespace vemo
