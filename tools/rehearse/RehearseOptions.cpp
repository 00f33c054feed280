/*
 * Turns the arguments of the rehearse command into a RehearseOptions and supplies the help that
 * describes them. One table, built by Options, pairs each option's help text with the action that
 * stores its value; ParseCommandLine works from it, and DescribedOptions passes the same table on
 * for the help. Settings that shape the device go through ApplyDeviceOption, which knows them by
 * name. Values collect in a local struct, the checks that span several options wait until the line
 * has been read, and the result moves to the caller on success.
 */
#include "tools/rehearse/RehearseOptions.h"

#include <utility>

#include "tools/CommandLine.h"
#include "tools/ToolText.h"
#include "tools/rehearse/Rehearse.h"

namespace vemo {
namespace tools {

namespace {

const char kRehearseAbout[] =
    "Runs the device's upgrader, unchanged, on a simulated device whose RAM\n"
    "disk holds CONTAINER, and reports what it logged, printed and left "
    "behind.\n"
    "The device is a fresh user, mount and pid namespace with its own tmpfs\n"
    "as \"/\"; nothing of this machine is changed.\n";

// The example's 25161728 is 26214400 - 1048576 - 4096. Deleting one 1M file brings the free space
// to 26210304, still 4096 short of what the runner wants, so the second file has to go too. If the
// wanted size changes, --free has to be worked out again.
const char kRehearseNotes[] =
    "SIZE is a number of bytes, optionally followed by K, M or G (powers of\n"
    "1024). Every option also takes the form --name=VALUE.\n"
    "\n"
    "Every 32-bit ARM program the device starts (the device build of the\n"
    "upgrader, an ARM validator, a planted program) runs under qemu-arm as an\n"
    "ARMv5TE CPU reporting the release in --kernel; with a 2.6 release, the\n"
    "emulator refuses the system calls and flags that Linux 2.6.35 lacks.\n"
    "\n"
    "The runner wants 25M (26214400 bytes) free on \"/\". With less, it\n"
    "deletes disposable files in stages (unused static files, module trees\n"
    "of kernels that are not running, old log archives, extra programs),\n"
    "stopping once there is room. To watch it, plant such files and leave\n"
    "too little room, here 1M and a page less than it wants, so both go:\n"
    "  mkdir -p dev/var/log dev/lib/modules/2.6.35.3\n"
    "  head -c 1M /dev/zero >dev/lib/modules/2.6.35.3/old.ko\n"
    "  head -c 1M /dev/zero >dev/var/log/messages.1.gz\n"
    "  upgrade-tool rehearse ud-1.0.bin --plant dev --free 25161728\n"
    "The summary lists what was deleted, a deleted directory as one item.\n"
    "\n"
    "Exit status: 0 the upgrade completed and the validator passed; 1 it did\n"
    "not complete, the validator failed, or the hand-off failed (the feeder\n"
    "outlived the run, or the watchdog command did not run); 2 the\n"
    "rehearsal could not run (a --root-size or --ramdisk-size under 1M, or a\n"
    "container larger than the RAM disk, included). With --scenarios: 0\n"
    "every scenario passed; 2 one could not be rehearsed or the list is\n"
    "unusable; 1 otherwise.\n";

// The suffix picks a unit and the rest is read as a plain number: "25M" gives 25 * 1048576 =
// 26214400. *size is written on success alone; a failure quotes the text as typed, suffix
// included, in front of ParseNumber's reason.
bool ParseSize(const std::string& text, std::uint64_t* size,
               std::string* error) {
  std::string digits = text;
  std::uint64_t unit = 1;
  // back() needs a character, so an empty text skips the suffix step and goes to ParseNumber as it
  // is.
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K':
      case 'k':
        unit = 1ull << 10;
        break;
      case 'M':
      case 'm':
        unit = 1ull << 20;
        break;
      case 'G':
      case 'g':
        unit = 1ull << 30;
        break;
    }
    // With no known suffix the last character stays, so a digit counts and a stray letter is left
    // for ParseNumber to judge.
    if (unit != 1) digits.pop_back();
  }
  std::uint64_t value = 0;
  // Dividing the limit by the unit keeps the product below within 64 bits. With G the largest
  // number allowed is 17179869183; one more, times 2^30, would wrap to 0.
  if (!ParseNumber(digits, (~0ull) / unit, &value, error)) {
    *error = "bad size '" + text + "': " + *error;
    return false;
  }
  *size = value * unit;
  return true;
}

// At least one job at a time, and no more than a machine could start.
bool ParseJobs(const std::string& text, unsigned int* jobs, std::string* why) {
  std::uint64_t value = 0;
  // Zero is refused because a jobs of 0 stands for no --jobs, and ParseRehearseOptions tests for
  // it. ParseNumber's reason is overwritten, so a word, 0 and 4097 get the same message.
  if (!ParseNumber(text, 4096, &value, why) || value == 0) {
    *why = "--jobs wants a number from 1 to 4096, not '" + text + "'";
    return false;
  }
  *jobs = static_cast<unsigned int>(value);
  return true;
}

// "K/N": the K-th of N shares, 1 <= K <= N.
bool ParseShard(const std::string& text, unsigned int* index,
                unsigned int* count, std::string* why) {
  const std::string::size_type slash = text.find('/');
  std::uint64_t k = 0;
  std::uint64_t n = 0;
  std::string ignored;
  // The missing slash must be ruled out first: npos + 1 wraps to 0, and the whole text would be
  // read as N. N needs no zero test of its own, since K is at least 1 by the time k > n is tried,
  // which refuses "1/0". "3/3" passes and "4/3" does not. The limit of 1048576 lets both values
  // fit the casts below.
  if (slash == std::string::npos ||
      !ParseNumber(text.substr(0, slash), 1u << 20, &k, &ignored) ||
      !ParseNumber(text.substr(slash + 1), 1u << 20, &n, &ignored) || k == 0 ||
      k > n) {
    *why = "--shard wants K/N with 1 <= K <= N, not '" + text + "'";
    return false;
  }
  *index = static_cast<unsigned int>(k);
  *count = static_cast<unsigned int>(n);
  return true;
}

}  // namespace

// Each branch returns, so a name that matches none reaches the error at the end. Where an empty
// text would look like a setting not given, it is refused; kernel and watchdog accept one because
// their flags record that they were set. A new device option needs a branch here and an entry in
// Options.
bool ApplyDeviceOption(const std::string& name, const std::string& value,
                       RehearseOptions* options, std::string* why) {
  if (name == "name") {
    // The report joins the name straight to the RAM disk's path, so a slash would name a place in
    // some other directory.
    if (value.empty() || value.find('/') != std::string::npos) {
      *why = "--name must be a plain file name";
      return false;
    }
    options->name = value;
    return true;
  }
  if (name == "root-size") {
    if (!ParseSize(value, &options->rootSize, why)) return false;
    // Set before the minimum is checked: a refused 512K leaves rootSize at 524288 and this flag
    // true. A caller has to discard the struct after a false return, as ParseRehearseOptions does
    // with its local one.
    options->haveRootSize = true;
    // Less cannot hold the device's tools and the run's own files.
    if (options->rootSize < (1ull << 20)) {
      *why = "--root-size must be at least 1M";
      return false;
    }
    return true;
  }
  if (name == "ramdisk-size") {
    if (!ParseSize(value, &options->ramDiskSize, why)) return false;
    if (options->ramDiskSize < (1ull << 20)) {
      *why = "--ramdisk-size must be at least 1M";
      return false;
    }
    return true;
  }
  if (name == "free") {
    // The flag is what tells --free 0 from no --free, since freeBytes is 0 in both cases.
    options->haveFree = true;
    return ParseSize(value, &options->freeBytes, why);
  }
  if (name == "kernel") {
    options->kernel = value;
    options->haveKernel = true;
    return true;
  }
  if (name == "plant") {
    options->plant = value;
    return true;
  }
  if (name == "watchdog") {
    options->watchdog = value;
    options->haveWatchdog = true;
    return true;
  }
  if (name == "root-image") {
    if (value.empty()) {
      *why = "--root-image needs a file";
      return false;
    }
    options->rootImage = value;
    return true;
  }
  if (name == "state") {
    if (value.empty()) {
      *why = "--state needs a file";
      return false;
    }
    options->state = value;
    return true;
  }
  if (name == "upgrader") {
    if (value.empty()) {
      *why = "--upgrader needs a path";
      return false;
    }
    options->upgrader = value;
    return true;
  }
  *why = "no such device option: " + name;
  return false;
}

namespace {

// The options, bound to *parsed. The device options are set by name, as a
// scenario of a list sets them.
std::vector<CommandOption> Options(RehearseOptions* parsed) {
  // The action keeps the name as a pointer, which holds because the names passed below are string
  // literals. It keeps `parsed` as a pointer too, so the table must not be used once that struct
  // is gone.
  auto device = [parsed](const char* name) -> OptionAction {
    return [parsed, name](const std::string& value, std::string* why) {
      return ApplyDeviceOption(name, value, parsed, why);
    };
  };
  // For settings that are paths of files on the host. An empty value is refused because
  // ParseRehearseOptions takes an empty scenarios or junit to mean the option was not given.
  auto file = [](const char* option, std::string* target) -> OptionAction {
    return [option, target](const std::string& value, std::string* why) {
      if (value.empty()) {
        *why = std::string("--") + option + " needs a file";
        return false;
      }
      *target = value;
      return true;
    };
  };
  return {
      {"name", 0, "NAME",
       "the container's name in /tmp/ramdisk/ (default: the file's own name; "
       "the run takes the first entry whose name begins with \"ud\")",
       device("name")},
      {"root-size", 0, "SIZE",
       "size of the device's \"/\" (default 64M; with --root-image, the "
       "image's size and --free, or 64M more)",
       device("root-size")},
      {"root-image", 0, "FILE",
       "build the device's \"/\" from FILE, the root file system the "
       "firmware's build made (a tar archive, plain or compressed with gzip, "
       "xz, zstd or bzip2): its own /bin/sh and tools answer the runner, "
       "under qemu for ARM programs; only the watchdog command (unless the "
       "image's shell answers it itself), the service manager and the "
       "feeder are stand-ins, and the report lists every program the run "
       "executed. An entry leading outside the tree is refused; device "
       "nodes, FIFOs and sockets are not made",
       device("root-image")},
      {"ramdisk-size", 0, "SIZE",
       "size of the RAM disk that holds CONTAINER as the run starts (default "
       "64M); a container that does not fit is refused",
       device("ramdisk-size")},
      {"free", 0, "SIZE",
       "leave exactly SIZE bytes free on \"/\" (a multiple of 4096; default: "
       "whatever the root size leaves)",
       device("free")},
      {"kernel", 0, "TEXT", "the text of /proc/version", device("kernel")},
      {"plant", 0, "DIR",
       "copy the tree below DIR into the device's \"/\" first "
       "(DIR/var/log/x becomes /var/log/x)",
       device("plant")},
      {"state", 0, "FILE",
       "build the device from FILE, the manifest device-state wrote on a "
       "device: its kernel text, root and RAM disk sizes, free space and "
       "entries (files as zeros of their sizes), over --root-size, "
       "--ramdisk-size, --free and --kernel; a manifest that cannot be a "
       "device's state is refused",
       device("state")},
      {"watchdog", 0, "ARG",
       "the runner's argument, the watchdog feeder's path (default "
       "/opt/wdfeeder; a stand-in feeder is put there)",
       device("watchdog")},
      {"upgrader", 0, "PATH",
       "the upgrader binary to rehearse (default: $VEMO_UPGRADER when set, "
       "else the one built beside this tool)",
       device("upgrader")},
      {"json", 0, nullptr, "print one JSON object instead of the report",
       SetFlag(&parsed->json)},
      {"scenarios", 0, "FILE",
       "rehearse every device state of the JSON list FILE, each on a device "
       "of its own, and print a summary table; the options above are the "
       "defaults that a scenario's own settings override. FILE may be a "
       "folder of manifests device-state wrote: each NAME.json in it is the "
       "scenario NAME with that state",
       file("scenarios", &parsed->scenarios)},
      {"jobs", 0, "N",
       "with --scenarios: N devices at once (default: $JOBS, else one per "
       "CPU this process may use), fewer when 70% of the memory available "
       "holds fewer",
       [parsed](const std::string& value, std::string* why) {
         // Bound directly, not by name: ApplyDeviceOption does not know jobs, junit or shard, so
         // they cannot be set through it.
         return ParseJobs(value, &parsed->jobs, why);
       }},
      {"junit", 0, "FILE", "with --scenarios: also write a JUnit XML report",
       file("junit", &parsed->junit)},
      {"shard", 0, "K/N",
       "with --scenarios: only the K-th of N shares of the list (scenarios K, "
       "K+N, K+2N, ...)",
       [parsed](const std::string& value, std::string* why) {
         // One value fills two fields; ParseShard sets both or neither.
         return ParseShard(value, &parsed->shardIndex, &parsed->shardCount,
                           why);
       }},
  };
}

// The table needs a struct to bind to even when nothing is parsed. This one ends with the
// function, so actions bound to it must not be run afterwards.
std::vector<CommandOption> DescribedOptions() {
  RehearseOptions unused;
  return Described(Options(&unused));
}

}  // namespace

// The extern declaration in the header gives this constant external linkage, which a const at
// namespace scope lacks by default. The options are passed as a function, so the table is built
// when that function is called.
const CommandSpec kRehearseCommand = {
    "rehearse",
    "run a container on a simulated device",
    "CONTAINER [OPTION]...",
    kRehearseAbout,
    kRehearseNotes,
    DescribedOptions,
    RehearseMain,
};

// A request for help or the version returns true without the checks on CONTAINER and --scenarios,
// so a caller has to look at those two flags before it relies on the container.
bool ParseRehearseOptions(const std::vector<std::string>& args,
                          RehearseOptions* options, std::string* error) {
  RehearseOptions parsed;
  auto onOperand = [&parsed](const std::string& operand, std::string* why) {
    // A container that is not empty is the sign that an operand was seen, so an empty argument
    // counts as none and ends in the "no CONTAINER given" refusal.
    if (!parsed.container.empty()) {
      *why = "more than one CONTAINER ('" + parsed.container + "', '" +
             operand + "')";
      return false;
    }
    parsed.container = operand;
    return true;
  };
  switch (ParseCommandLine(args, Options(&parsed), onOperand, error)) {
    case CommandLineResult::kRefused:
      return false;
    case CommandLineResult::kHelp:
      parsed.help = true;
      break;
    case CommandLineResult::kVersion:
      parsed.version = true;
      break;
    case CommandLineResult::kParsed:
      // Tested whether or not --scenarios was given, so a list of scenarios needs a CONTAINER too.
      if (parsed.container.empty()) {
        *error = "no CONTAINER given";
        return false;
      }
      // Whether an option was given is judged by its value differing from the default. --shard 2/4
      // alone is refused, while --shard 1/1 equals the default and passes. The test belongs after
      // the parse, since --scenarios may follow the options that need it.
      if (parsed.scenarios.empty() &&
          (parsed.jobs != 0 || !parsed.junit.empty() ||
           parsed.shardCount != 1)) {
        *error = "--jobs, --junit and --shard go with --scenarios";
        return false;
      }
      break;
  }
  *options = std::move(parsed);
  return true;
}

}  // namespace tools
}  // namespace vemo
