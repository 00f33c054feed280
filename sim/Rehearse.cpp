/*
 * Runs an upgrade container on the simulated device and reports the result as text or JSON.
 * Rehearse parses the arguments into Options, builds a Scenario from them with the planted tree
 * and the container, runs it, has Judge reduce the Result to an Outcome, and prints both. The
 * Outcome holds pointers into the Result, so the Result must stay alive and unchanged until
 * printing is done. Anything that prevents the run ends with exit status 2, kept apart from an
 * upgrade that ran and did not complete.
 */
#include "sim/Rehearse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <utility>

#include "base/SysError.h"
#include "sim/Simulator.h"
#include "sim/SysIo.h"
#include "tools/ToolText.h"

namespace vemo {
namespace sim {

using base::SysError;

namespace {

// The tool's own exit statuses, which differ from the runner's: Judge turns a runner status of 1
// into 0 when the validator passed.
constexpr int kExitCompleted = 0;
constexpr int kExitNotCompleted = 1;
constexpr int kExitCannotRehearse = 2;

// Judge looks these two paths up in the tree left after the run.
const char kMarker[] = "/etc/upgrade_started";
const char kWaitMarker[] = "/tmp/ramdisk/zel-wait-during-startup";
const char kRamDiskPrefix[] = "/tmp/ramdisk/";
// Compared with a whole log line, so the newline is part of the match; the text below is a prefix
// with the status number behind it.
const char kSuccessText[] = "Successfully upgraded firmware\n";
const char kValidationFailedText[] = "Firmware validation failed with status ";

// The RAM disk holds the container before the run remounts it: at least
// this much, and always room for the container.
constexpr std::uint64_t kMinRamDisk = 64ull << 20;
constexpr std::uint64_t kRamDiskSlack = 4ull << 20;

const char kHelp[] =
    "Usage: upgrade-tool rehearse CONTAINER [OPTION]...\n"
    "\n"
    "Runs the device's upgrader, unchanged, on a simulated device whose RAM\n"
    "disk holds CONTAINER, and reports what it logged, printed and left "
    "behind.\n"
    "The device is a fresh user, mount and pid namespace with its own tmpfs\n"
    "as \"/\"; nothing of this machine is changed.\n"
    "\n"
    "  --name NAME        the container's name in /tmp/ramdisk/ (default: the\n"
    "                     file's own name; the run takes the first entry\n"
    "                     whose name begins with \"ud\")\n"
    "  --root-size SIZE   size of the device's \"/\" (default 64M)\n"
    "  --free SIZE        leave exactly SIZE bytes free on \"/\" (a multiple\n"
    "                     of 4096; default: whatever the root size leaves)\n"
    "  --kernel TEXT      the text of /proc/version\n"
    "  --plant DIR        copy the tree below DIR into the device's \"/\"\n"
    "                     first (DIR/var/log/x becomes /var/log/x)\n"
    "  --watchdog ARG     the runner's argument, the watchdog feeder's path\n"
    "                     (default /opt/wdfeeder; a stand-in feeder is put "
    "there)\n"
    "  --json             print one JSON object instead of the report\n"
    "  -h, --help         show this help\n"
    "\n"
    "SIZE is a number of bytes, optionally followed by K, M or G (powers of\n"
    "1024). Every option also takes the form --name=VALUE.\n"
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
    "not complete, or the validator failed; 2 the rehearsal could not run.\n";

// The have... flags tell an option that was given from one left out, so an explicit size of 0 or
// an empty text still reaches the scenario.
struct Options {
  std::string container;
  std::string name;
  std::uint64_t rootSize = 64ull << 20;
  bool haveFree = false;
  std::uint64_t freeBytes = 0;
  bool haveKernel = false;
  std::string kernel;
  std::string plant;
  bool haveWatchdog = false;
  std::string watchdog;
  bool json = false;
  bool help = false;
};

// Reads a number with an optional one-letter unit: "64M" becomes the digits "64" and the unit
// 1048576, giving 67108864. *size is written only on success.
bool ParseSize(const std::string& text, std::uint64_t* size,
               std::string* error) {
  std::string digits = text;
  std::uint64_t unit = 1;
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
    // A unit of 1 means the last character was no suffix and belongs to the number.
    if (unit != 1) digits.pop_back();
  }
  std::uint64_t value = 0;
  // The bound is the largest 64-bit value divided by the unit, because a larger number would wrap
  // in the multiplication below. For K that is 18014398509481983.
  if (!tools::ParseNumber(digits, (~0ull) / unit, &value, error)) {
    *error = "bad size '" + text + "': " + *error;
    return false;
  }
  *size = value * unit;
  return true;
}

// Collects into a local Options and moves it out at the end, so *options is untouched on failure.
// args[0] is skipped, and when an option with a value is repeated the last value holds.
bool ParseOptions(const std::vector<std::string>& args, Options* options,
                  std::string* error) {
  Options parsed;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      continue;
    }
    if (arg == "--json") {
      parsed.json = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) {
      if (!parsed.container.empty()) {
        *error = "more than one CONTAINER ('" + parsed.container + "', '" +
                 arg + "')";
        return false;
      }
      parsed.container = arg;
      continue;
    }
    std::string name = arg;
    std::string value;
    // Only the first '=' splits, so a value may contain more of them: "--kernel=a=b" gives the
    // value "a=b".
    std::string::size_type equals = arg.find('=');
    if (equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    } else {
      // Checked before the next argument is looked at, so a misspelt option is reported as unknown
      // and not as lacking a value. A new option that takes a value must be added here and to the
      // chain below, or its two-argument form is refused.
      if (name != "--name" && name != "--root-size" && name != "--free" &&
          name != "--kernel" && name != "--plant" && name != "--watchdog") {
        *error = "unknown option '" + arg + "'";
        return false;
      }
      if (i + 1 >= args.size()) {
        *error = "option '" + name + "' needs a value";
        return false;
      }
      // Takes the next argument whatever it looks like, even one beginning with "--", and advances
      // the loop past it.
      value = args[++i];
    }
    if (name == "--name") {
      // The name is appended to /tmp/ramdisk/, and a slash in it would point to something other
      // than an entry of that directory.
      if (value.empty() || value.find('/') != std::string::npos) {
        *error = "--name must be a plain file name";
        return false;
      }
      parsed.name = value;
    } else if (name == "--root-size") {
      if (!ParseSize(value, &parsed.rootSize, error)) return false;
    } else if (name == "--free") {
      if (!ParseSize(value, &parsed.freeBytes, error)) return false;
      parsed.haveFree = true;
    } else if (name == "--kernel") {
      parsed.kernel = value;
      parsed.haveKernel = true;
    } else if (name == "--plant") {
      parsed.plant = value;
    } else if (name == "--watchdog") {
      parsed.watchdog = value;
      parsed.haveWatchdog = true;
    } else {
      *error = "unknown option '" + name + "'";
      return false;
    }
  }
  // Help needs no container, but errors found in the loop above are still reported when --help is
  // present.
  if (!parsed.help && parsed.container.empty()) {
    *error = "no CONTAINER given";
    return false;
  }
  *options = std::move(parsed);
  return true;
}

// Reads a regular file into *bytes and fails if the length differs from what stat reported. Asking
// for one byte more than that size lets a file that grew in between show up as a mismatch as well
// as one that shrank.
bool ReadWhole(const std::string& path, std::string* bytes,
               std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = SysError("cannot read " + path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file";
    return false;
  }
  *bytes = ReadFile(path, static_cast<std::size_t>(st.st_size) + 1);
  if (bytes->size() != static_cast<std::size_t>(st.st_size)) {
    *error = SysError("cannot read all of " + path);
    return false;
  }
  return true;
}

// Turns the tree below `hostDir` into planted files, parents first. Files
// seen before under another name become hard links.
bool LoadTree(const std::string& hostDir, const std::string& devicePath,
              std::map<std::pair<dev_t, ino_t>, std::string>* seen,
              std::vector<PlantedFile>* files, std::string* error) {
  std::vector<std::string> names;
  if (!ListDirectory(hostDir, &names)) {
    *error = SysError("cannot read " + hostDir);
    return false;
  }
  // Each entry is examined with lstat, so a symbolic link is planted as a link and never followed.
  // The first entry that fails ends the whole walk, through every level of the recursion.
  for (const std::string& name : names) {
    const std::string host = hostDir + "/" + name;
    const std::string device = devicePath + "/" + name;
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) {
      *error = SysError("cannot read " + host);
      return false;
    }
    PlantedFile file;
    file.path = device;
    // The type bits are masked off here, since the kind carries the type; set-id and sticky bits
    // remain.
    file.mode = st.st_mode & 07777;
    file.mtime = static_cast<std::int64_t>(st.st_mtime);
    if (S_ISDIR(st.st_mode)) {
      file.kind = PlantedFile::Kind::kDirectory;
      // The directory goes in before its contents are visited, which gives the parents-first
      // order.
      files->push_back(file);
      if (!LoadTree(host, device, seen, files, error)) return false;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!ReadLink(host, &file.target)) {
        *error = SysError("cannot read link " + host);
        return false;
      }
      file.kind = PlantedFile::Kind::kSymlink;
      file.mtime.reset();
      files->push_back(file);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      *error = host + " is neither a file, a directory nor a link";
      return false;
    }
    // Device and inode number together identify a file even when the tree spans several file
    // systems.
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto known = seen->find(key);
    if (known != seen->end()) {
      file.kind = PlantedFile::Kind::kHardLink;
      // Two names "a" and "b" of one inode give a file "/a" with the contents and a hard link "/b"
      // whose target is "/a", so the contents are held once.
      file.target = known->second;
      file.mtime.reset();
      files->push_back(file);
      continue;
    }
    (*seen)[key] = device;
    // The bytes are held in memory from here on, and the size is taken from them rather than from
    // lstat, so the two agree.
    if (!ReadWhole(host, &file.contents, error)) return false;
    file.size = file.contents.size();
    files->push_back(file);
  }
  return true;
}

// "dir/ud-1.0.bin" gives "ud-1.0.bin", and a path without a slash is returned as it is. A path
// ending in a slash would give an empty name, but Rehearse calls this after ReadWhole has accepted
// the path as a regular file.
std::string BaseName(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Syslog severities index the table, 0 for "emerg" to 7 for "debug"; the range test keeps other
// numbers from reading outside it.
const char* PriorityName(int priority) {
  static const char* const kNames[] = {"emerg",   "alert",  "crit", "err",
                                       "warning", "notice", "info", "debug"};
  if (priority < 0 || priority > 7) return "?";
  return kNames[priority];
}

// What the run's log says about the validator: ran (with its status) or not.
bool ValidatorStatus(const Result& result, int* status) {
  // The first line that matches either text decides, and *status is left alone when none does.
  for (const SyslogLine& line : result.syslog) {
    if (line.text == kSuccessText) {
      *status = 0;
      return true;
    }
    // The text must stand at the start of the line. sizeof counts the terminating null, so one
    // less is the offset of the number: a line ending in "status 3\n" gives 3, as atoi stops at
    // the newline.
    if (line.text.rfind(kValidationFailedText, 0) == 0) {
      *status =
          std::atoi(line.text.c_str() + sizeof(kValidationFailedText) - 1);
      return true;
    }
  }
  return false;
}

// The verdict on one run, starting as "not completed" so that Judge sets toolExit in the
// successful case alone. The ramDisk entries are borrowed from Result::after.
struct Outcome {
  int toolExit = kExitNotCompleted;
  std::string meaning;
  bool validatorRan = false;
  int validatorStatus = 0;
  std::vector<std::string> markers;
  std::vector<const TreeEntry*> ramDisk;
};

// Gathers the evidence first, then picks the meaning from the first case that fits; the order of
// the cases matters.
Outcome Judge(const Result& result) {
  Outcome outcome;
  outcome.validatorRan = ValidatorStatus(result, &outcome.validatorStatus);
  for (const char* marker : {kMarker, kWaitMarker}) {
    if (result.After(marker) != nullptr) outcome.markers.push_back(marker);
  }
  for (const TreeEntry& entry : result.after) {
    if (entry.path.rfind(kRamDiskPrefix, 0) == 0) {
      outcome.ramDisk.push_back(&entry);
    }
  }
  // Tested before the way the process ended, so a run stopped at its time limit is described as
  // such and not by one of the later cases.
  if (result.timedOut) {
    outcome.meaning =
        "the run did not end within its time limit and was killed";
  } else if (!result.exited) {
    outcome.meaning =
        "the runner was killed by signal " + std::to_string(result.termSignal);
  } else if (result.exitStatus == 1 && outcome.validatorRan &&
             outcome.validatorStatus == 0) {
    // The runner's status 1 stands for a finished install, so success needs that status together
    // with a validator status of 0.
    outcome.toolExit = kExitCompleted;
    outcome.meaning = "install completed; the validator passed";
  } else if (result.exitStatus == 1) {
    outcome.meaning = "install completed, but the validator failed";
  } else {
    // The failure line is the last line the run logged.
    std::string why = result.syslog.empty() ? std::string("no log line")
                                            : result.syslog.back().text;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    outcome.meaning = "the upgrade did not complete: " + why;
  }
  return outcome;
}

// Indents each line by two spaces; text without lines becomes "(nothing)", so a heading in the
// report is never left bare.
std::string Indent(const std::string& text) {
  std::string out;
  for (const std::string& line : SplitLines(text)) out += "  " + line + "\n";
  return out.empty() ? "  (nothing)\n" : out;
}

std::string List(const std::vector<std::string>& items) {
  if (items.empty()) return "none";
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Pads to four digits, so the set-id and sticky digit shows: "0644", "4755".
std::string Octal(unsigned int mode) {
  char text[16];
  std::snprintf(text, sizeof(text), "%04o", mode);
  return text;
}

// "45.0 MiB (47185920 bytes)".
std::string Bytes(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f MiB (%llu bytes)",
                static_cast<double>(bytes) / (1 << 20),
                static_cast<unsigned long long>(bytes));
  return text;
}

// A device object that the run deleted and whose parent is still there.
// A deleted directory stands for everything below it, so a module tree
// removed as a whole is one item, not one per file.
struct DeletedTree {
  const TreeEntry* entry = nullptr;  // as it was before the run
  std::size_t entries = 0;           // below it, for a directory
  std::uint64_t bytes = 0;           // of its regular files, itself included
};

// The kOther case and a value outside the enumeration both end at the return after the switch.
const char* KindName(TreeEntry::Kind kind) {
  switch (kind) {
    case TreeEntry::Kind::kFile:
      return "file";
    case TreeEntry::Kind::kDirectory:
      return "directory";
    case TreeEntry::Kind::kSymlink:
      return "link";
    case TreeEntry::Kind::kOther:
      break;
  }
  return "other";
}

// Directories, links and special files count as 0, so the totals are file contents and not the
// size of directory entries.
std::uint64_t FileBytes(const TreeEntry& entry) {
  return entry.kind == TreeEntry::Kind::kFile ? entry.size : 0;
}

// In path order. A parent sorts before its children, though not always
// right before them ("/a/b-c" sorts between "/a/b" and "/a/b/c"), so each
// path is matched against its ancestors rather than the previous item.
std::vector<DeletedTree> DeletedTrees(const Result& result) {
  // treeAt maps the path of each item to its index in trees. An index stays valid when the vector
  // grows, where a pointer to an element might not.
  std::vector<DeletedTree> trees;
  std::map<std::string, std::size_t> treeAt;
  for (const std::string& path : result.deleted) {
    const TreeEntry* entry = result.Before(path);
    // Without an entry from before the run there is no kind or size to report. Skipping the path
    // also keeps DeletedTree::entry non-null, which both printers rely on.
    if (entry == nullptr) continue;
    auto tree = treeAt.end();
    // Tries the ancestors from the top down and stops at the first that is an item: for "/a/b/c"
    // these are "/a" and "/a/b". The search begins at 1 to pass the leading slash, and the path
    // itself is not tried.
    for (std::string::size_type slash = path.find('/', 1);
         slash != std::string::npos && tree == treeAt.end();
         slash = path.find('/', slash + 1)) {
      tree = treeAt.find(path.substr(0, slash));
    }
    if (tree != treeAt.end()) {
      ++trees[tree->second].entries;
      trees[tree->second].bytes += FileBytes(*entry);
      continue;
    }
    // No ancestor is an item, so this path starts one. Deleted paths "/a/b", "/a/b-c" and "/a/b/c"
    // give two items: "/a/b" with one entry, and "/a/b-c". This depends on parents coming first in
    // result.deleted; a child met earlier would become an item of its own.
    treeAt[path] = trees.size();
    DeletedTree top;
    top.entry = entry;
    top.bytes = FileBytes(*entry);
    trees.push_back(top);
  }
  return trees;
}

// 1234 milliseconds become "1.23".
std::string Seconds(std::chrono::milliseconds elapsed) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f",
                static_cast<double>(elapsed.count()) / 1000.0);
  return text;
}

// Writes the report for people: the setting, then the log and the runner's output, then the
// summary. It draws its conclusions from the Outcome and decides nothing about success itself.
void PrintReport(const Options& options, const Scenario& scenario,
                 const std::string& name, const Result& result,
                 const Outcome& outcome, std::ostream& out) {
  out << "Rehearsal of " << options.container << " as /tmp/ramdisk/" << name
      << "\n";
  out << "  root file system: " << Bytes(scenario.rootSize) << ", "
      << Bytes(result.rootFreeBefore) << " free before the run, "
      << Bytes(result.rootFreeAfter) << " after\n";
  std::string commandLine;
  for (const std::string& arg : scenario.argv) {
    // Arguments are quoted one by one, so that spaces or unusual bytes inside one cannot be
    // mistaken for a boundary.
    commandLine += (commandLine.empty() ? "" : " ") + tools::QuoteBytes(arg);
  }
  out << "  command line: " << commandLine << "\n";
  out << "\nSystem log:\n";
  if (result.syslog.empty()) out << "  (nothing)\n";
  for (const SyslogLine& line : result.syslog) {
    char priority[16];
    // The longest name, "warning", has seven letters, so a width of eight leaves at least one
    // space before the text.
    std::snprintf(priority, sizeof(priority), "%-8s",
                  PriorityName(line.priority));
    std::string text = line.text;
    // Removes one trailing newline, because the output statement adds its own and the report would
    // otherwise show blank lines.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    out << "  " << priority << text << "\n";
  }
  out << "\nRunner output:\n" << Indent(result.out);
  if (!result.err.empty()) out << "\nRunner errors:\n" << Indent(result.err);

  out << "\nSummary:\n";
  if (result.exited) {
    out << "  exit status:  " << result.exitStatus << " (" << outcome.meaning
        << ")\n";
  } else {
    out << "  exit status:  none (" << outcome.meaning << ")\n";
  }
  if (outcome.validatorRan) {
    out << "  validator:    status " << outcome.validatorStatus
        << (outcome.validatorStatus == 0 ? " (passed)" : " (failed)") << "\n";
  } else {
    out << "  validator:    not run\n";
  }
  out << "  markers left: " << List(outcome.markers) << "\n";
  const std::vector<DeletedTree> deleted = DeletedTrees(result);
  if (deleted.empty()) {
    out << "  deleted:      none\n";
  } else {
    std::uint64_t bytes = 0;
    // Files below a deleted directory are already counted in its item, so adding up the items
    // counts each file once.
    for (const DeletedTree& tree : deleted) bytes += tree.bytes;
    out << "  deleted:      " << deleted.size()
        << (deleted.size() == 1 ? " item, " : " items, ") << Bytes(bytes)
        << "\n";
  }
  for (const DeletedTree& tree : deleted) {
    const TreeEntry& entry = *tree.entry;
    out << "    " << entry.path;
    switch (entry.kind) {
      case TreeEntry::Kind::kDirectory:
        // The entry count leaves out the directory itself. The slash after the path marks it as a
        // directory.
        out << "/  directory with " << tree.entries
            << (tree.entries == 1 ? " entry, " : " entries, ") << tree.bytes
            << " bytes";
        break;
      case TreeEntry::Kind::kFile:
        out << "  file, " << tree.bytes << " bytes";
        break;
      case TreeEntry::Kind::kSymlink:
        out << "  link to " << tools::QuoteBytes(entry.target);
        break;
      case TreeEntry::Kind::kOther:
        out << "  special file";
        break;
    }
    out << "\n";
  }
  out << "  created:      " << List(result.created) << "\n";
  if (result.ramDiskMounts.empty()) {
    out << "  RAM disk:     not mounted\n";
  } else {
    // When the RAM disk was mounted more than once, the last mount gives the type shown; the test
    // above keeps back() from being called on an empty list.
    out << "  RAM disk:     " << result.ramDiskMounts.back().fstype << ", "
        << Bytes(result.ramDiskSize) << "\n";
  }
  for (const TreeEntry* entry : outcome.ramDisk) {
    out << "    " << entry->path << "  " << entry->size << " bytes, mode "
        << Octal(entry->mode) << "\n";
  }
  out << "  watchdog:     "
      << (result.watchdogCalls.empty()
              ? std::string("not run")
              : "\"watchdog " + List(result.watchdogCalls) + "\"")
      << "\n";
  // An empty path means the scenario has no feeder, and the line is left out.
  const std::string feeder = scenario.FeederPath();
  if (!feeder.empty()) {
    out << "  feeder:       " << feeder
        << (result.feederStarted ? " started" : " not started")
        << (result.feederAlive ? ", still running" : ", not running")
        << (result.WasDeleted(feeder) ? ", deleted" : ", not deleted") << "\n";
  }
  out << "  interrupts:   " << result.sigintCount << " to the service manager"
      << (result.serviceManagerAlive ? "" : " (which did not survive)") << "\n";
  if (!result.stillRunning.empty()) {
    out << "  left running: " << List(result.stillRunning) << "\n";
  }
  out << "  time:         " << Seconds(result.elapsed) << " s\n";
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += tools::JsonString(items[i]);
  }
  return out + "]";
}

// Writes the same facts as PrintReport as one JSON object, built by hand. Texts that come from the
// run or the user go through JsonString, while numbers, booleans and fixed names are written
// directly. Each member writes its own trailing comma except "seconds", so a new member belongs
// before that one.
void PrintJson(const Options& options, const Scenario& scenario,
               const std::string& name, const Result& result,
               const Outcome& outcome, std::ostream& out) {
  out << "{\n";
  out << "  \"rehearsed\": true,\n";
  out << "  \"container\": " << tools::JsonString(options.container) << ",\n";
  out << "  \"name\": " << tools::JsonString(name) << ",\n";
  out << "  \"argv\": " << JsonList(scenario.argv) << ",\n";
  out << "  \"rootSize\": " << scenario.rootSize << ",\n";
  out << "  \"rootFreeBefore\": " << result.rootFreeBefore << ",\n";
  out << "  \"rootFreeAfter\": " << result.rootFreeAfter << ",\n";
  out << "  \"completed\": "
      << (outcome.toolExit == kExitCompleted ? "true" : "false") << ",\n";
  out << "  \"meaning\": " << tools::JsonString(outcome.meaning) << ",\n";
  out << "  \"timedOut\": " << (result.timedOut ? "true" : "false") << ",\n";
  // There is an exit status only if the runner exited; otherwise the member is null, not a
  // misleading 0.
  out << "  \"exitStatus\": "
      << (result.exited ? std::to_string(result.exitStatus) : "null") << ",\n";
  // Null after a timeout too, so a number here means that a signal ended the runner within its
  // time.
  out << "  \"signal\": "
      << (result.exited || result.timedOut ? std::string("null")
                                           : std::to_string(result.termSignal))
      << ",\n";
  out << "  \"validatorStatus\": "
      << (outcome.validatorRan ? std::to_string(outcome.validatorStatus)
                               : "null")
      << ",\n";
  out << "  \"syslog\": [";
  for (std::size_t i = 0; i < result.syslog.size(); ++i) {
    const SyslogLine& line = result.syslog[i];
    // The separator goes in front of each object but the first, which leaves no comma after the
    // last, as JSON requires.
    out << (i > 0 ? ",\n    " : "\n    ") << "{\"priority\": " << line.priority
        << ", \"priorityName\": \"" << PriorityName(line.priority)
        << "\", \"facility\": " << line.facility
        << ", \"text\": " << tools::JsonString(line.text) << "}";
  }
  // An empty list closes on the line it was opened on, as "[],".
  out << (result.syslog.empty() ? "],\n" : "\n  ],\n");
  out << "  \"stdout\": " << tools::JsonString(result.out) << ",\n";
  out << "  \"stderr\": " << tools::JsonString(result.err) << ",\n";
  out << "  \"markers\": " << JsonList(outcome.markers) << ",\n";
  out << "  \"created\": " << JsonList(result.created) << ",\n";
  out << "  \"changed\": " << JsonList(result.changed) << ",\n";
  out << "  \"deleted\": " << JsonList(result.deleted) << ",\n";
  // The same deletions, a deleted directory as one item.
  const std::vector<DeletedTree> trees = DeletedTrees(result);
  std::uint64_t deletedBytes = 0;
  out << "  \"deletedTrees\": [";
  for (std::size_t i = 0; i < trees.size(); ++i) {
    const DeletedTree& tree = trees[i];
    // The total is gathered while the items are written, so "deletedBytes" has to follow
    // "deletedTrees".
    deletedBytes += tree.bytes;
    out << (i > 0 ? ",\n    " : "\n    ")
        << "{\"path\": " << tools::JsonString(tree.entry->path)
        << ", \"kind\": \"" << KindName(tree.entry->kind)
        << "\", \"entries\": " << tree.entries << ", \"bytes\": " << tree.bytes
        << "}";
  }
  out << (trees.empty() ? "],\n" : "\n  ],\n");
  out << "  \"deletedBytes\": " << deletedBytes << ",\n";
  out << "  \"ramDisk\": {\"mounted\": "
      << (result.ramDiskMounts.empty() ? "false" : "true")
      << ", \"size\": " << result.ramDiskSize << ", \"files\": [";
  for (std::size_t i = 0; i < outcome.ramDisk.size(); ++i) {
    const TreeEntry* entry = outcome.ramDisk[i];
    out << (i > 0 ? ", " : "")
        << "{\"path\": " << tools::JsonString(entry->path)
        << ", \"size\": " << entry->size << ", \"mode\": \""
        << Octal(entry->mode) << "\"}";
  }
  out << "]},\n";
  out << "  \"watchdogCalls\": " << JsonList(result.watchdogCalls) << ",\n";
  out << "  \"feeder\": " << tools::JsonString(scenario.FeederPath()) << ",\n";
  out << "  \"feederStarted\": " << (result.feederStarted ? "true" : "false")
      << ",\n";
  out << "  \"feederAlive\": " << (result.feederAlive ? "true" : "false")
      << ",\n";
  out << "  \"serviceManagerInterrupts\": " << result.sigintCount << ",\n";
  out << "  \"serviceManagerAlive\": "
      << (result.serviceManagerAlive ? "true" : "false") << ",\n";
  out << "  \"stillRunning\": " << JsonList(result.stillRunning) << ",\n";
  out << "  \"seconds\": " << Seconds(result.elapsed) << "\n";
  out << "}\n";
}

// Reports why no run took place and returns the status for the caller to pass on. With --json an
// object with "rehearsed" false goes to out as well, so a program reading it still gets JSON.
int CannotRehearse(const Options& options, const std::string& why,
                   std::ostream& out, std::ostream& err) {
  err << "upgrade-tool rehearse: cannot rehearse: " << why << "\n";
  if (options.json) {
    out << "{\"rehearsed\": false, \"error\": " << tools::JsonString(why)
        << "}\n";
  }
  return kExitCannotRehearse;
}

}  // namespace

// Prepares everything from the host before starting the device, and returns at the first failure.
// Bad arguments are reported on err alone, even with --json, because no options have been accepted
// at that point.
int Rehearse(const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err) {
  Options options;
  std::string error;
  if (!ParseOptions(args, &options, &error)) {
    err << "upgrade-tool rehearse: " << error << "\n"
        << "Try 'upgrade-tool rehearse --help'.\n";
    return kExitCannotRehearse;
  }
  if (options.help) {
    out << kHelp;
    return kExitCompleted;
  }

  // Options that were not given leave the Scenario's own defaults in place, apart from the root
  // size, whose default is in Options.
  Scenario scenario;
  scenario.rootSize = options.rootSize;
  if (options.haveFree) scenario.freeBytes = options.freeBytes;
  if (options.haveKernel) scenario.kernelVersion = options.kernel;
  if (options.haveWatchdog) scenario.argv = {"upgrader", options.watchdog};
  if (!options.plant.empty()) {
    // Shared by the whole walk, so that hard links between different directories of the tree are
    // recognised.
    std::map<std::pair<dev_t, ino_t>, std::string> seen;
    if (!LoadTree(options.plant, "", &seen, &scenario.files, &error)) {
      return CannotRehearse(options, error, out, err);
    }
  }
  std::string bytes;
  if (!ReadWhole(options.container, &bytes, &error)) {
    return CannotRehearse(options, error, out, err);
  }
  // The --name option lets a container be placed under a name that differs from its host file.
  const std::string name =
      options.name.empty() ? BaseName(options.container) : options.name;
  // A 10 MiB container gets the minimum of 64 MiB and a 100 MiB one gets 104 MiB; the minimum
  // stops applying above 60 MiB.
  scenario.ramDiskSize =
      std::max<std::uint64_t>(kMinRamDisk, bytes.size() + kRamDiskSlack);
  scenario.files.push_back(File(kRamDiskPrefix + name, bytes));
  bytes.clear();

  // Asked after the inputs have been read, so a bad path is reported even on a machine that cannot
  // run the simulator.
  if (!SimulatorAvailable(&error)) {
    return CannotRehearse(options, error, out, err);
  }
  Result result;
  if (!Run(scenario, &result, &error)) {
    return CannotRehearse(options, error, out, err);
  }
  // Takes pointers into result, which is why result is declared in this scope and not changed
  // afterwards.
  const Outcome outcome = Judge(result);
  if (options.json) {
    PrintJson(options, scenario, name, result, outcome, out);
  } else {
    PrintReport(options, scenario, name, result, outcome, out);
  }
  return outcome.toolExit;
}

// Copies the arguments without the null pointer that ends argv, and connects Rehearse to the
// standard streams. The first argument is kept, since ParseOptions starts at the second.
int RehearseMain(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return Rehearse(args, std::cout, std::cerr);
}

}  // namespace sim
}  // namespace vemo
