// The command line of `upgrade-tool rehearse`: the container, the shape of
// the simulated device and the form of the report.
#ifndef VEMO_TOOLS_REHEARSE_REHEARSEOPTIONS_H_
#define VEMO_TOOLS_REHEARSE_REHEARSEOPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/CommandLine.h"

namespace vemo {
namespace tools {

// The RAM disk that holds the container as the run starts: what rehearsals
// always had at the least, room above the 45 MiB the run remounts it with,
// and a tmpfs's default size (half the memory) on a device of 128 MiB.
constexpr std::uint64_t kDefaultRamDiskSize = 64ull << 20;

struct RehearseOptions {
  std::string container;
  std::string name;
  std::uint64_t rootSize = 64ull << 20;
  bool haveRootSize = false;
  // The firmware's root file system, a tar archive; empty for the
  // simulator's own tree.
  std::string rootImage;
  std::uint64_t ramDiskSize = kDefaultRamDiskSize;
  bool haveFree = false;
  std::uint64_t freeBytes = 0;
  bool haveKernel = false;
  std::string kernel;
  std::string plant;
  // A manifest device-state wrote on a device, to build the device from;
  // empty for none.
  std::string state;
  bool haveWatchdog = false;
  std::string watchdog;
  std::string upgrader;  // empty: the host build's
  bool json = false;
  // Many device states: the scenario list, how many run at once (0:
  // sim::ParallelJobs()), the JUnit report's path and the share of the list to
  // run (shardIndex of shardCount, from 1).
  std::string scenarios;
  unsigned int jobs = 0;
  std::string junit;
  unsigned int shardIndex = 1;
  unsigned int shardCount = 1;
  bool help = false;
  bool version = false;
};

// The command's description: its help, every option named.
extern const CommandSpec kRehearseCommand;

// Reads `args` (args[0] is the command's name) into *options. False with
// *error saying what is wrong; *options is then untouched.
bool ParseRehearseOptions(const std::vector<std::string>& args,
                          RehearseOptions* options, std::string* error);

// Sets the device-shaping option `name` (a long option's name without the
// dashes: "root-size", "free", "kernel", "plant", "watchdog", "name",
// "upgrader", "ramdisk-size", "root-image", "state") from its text, as on the
// command line. False with *error for a bad value or another name; *options may
// then hold part of a size.
bool ApplyDeviceOption(const std::string& name, const std::string& value,
                       RehearseOptions* options, std::string* error);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_REHEARSE_REHEARSEOPTIONS_H_
