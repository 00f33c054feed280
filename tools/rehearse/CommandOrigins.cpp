#include "tools/rehearse/CommandOrigins.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "sim/DevicePaths.h"
#include "sim/Result.h"
#include "sim/Simulator.h"

namespace vemo {
namespace tools {

namespace {

// The first words of the runner's shell commands (upgrader/Upgrader.cpp,
// the cleanup's lists), and the programs it starts itself by name.
const char* const kShellCommands[] = {"touch", "mount", "umount",
                                      "mv",    "rm",    "watchdog"};
const char* const kDirectCommands[] = {"pkill"};

// One line per shell command, "NAME<TAB>ANSWER": the shell's own
// `command -v`, which names a file on PATH, or the command alone for one
// the shell answers itself.
std::string ProbeScript() {
  std::string script = "for c in";
  for (const char* command : kShellCommands) {
    script += std::string(" ") + command;
  }
  return script +
         "; do printf '%s\\t%s\\n' \"$c\" \"$(command -v \"$c\")\"; done\n";
}

// `path` with "." and ".." taken away, as components.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (start <= path.size()) {
    std::string::size_type slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return parts;
}

// Where `path` leads through the links of the device's tree as the run
// found it; the path itself when a link leads nowhere in the tree, or
// round in circles.
std::string Resolve(const sim::Result& result, const std::string& path) {
  std::vector<std::string> pending = Split(path);
  std::string at;
  for (int hops = 0; !pending.empty();) {
    const std::string next = at + "/" + pending.front();
    pending.erase(pending.begin());
    const sim::TreeEntry* entry = result.Before(next);
    if (entry == nullptr || entry->kind != sim::TreeEntry::Kind::kSymlink) {
      at = next;
      continue;
    }
    if (++hops > 40) return path;
    std::vector<std::string> target =
        Split(entry->target.empty() || entry->target[0] == '/'
                  ? entry->target
                  : at + "/" + entry->target);
    target.insert(target.end(), pending.begin(), pending.end());
    pending = target;
    at.clear();
  }
  return at.empty() ? "/" : at;
}

// Where execvp finds `command` on the device's PATH: the first executable
// file, through links; "" for none.
std::string FindOnPath(const sim::Result& result, const std::string& command) {
  const std::string path = sim::paths::kDevicePath;
  std::string::size_type start = 0;
  while (start <= path.size()) {
    std::string::size_type colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    const std::string candidate =
        path.substr(start, colon - start) + "/" + command;
    start = colon + 1;
    const sim::TreeEntry* entry = result.Before(Resolve(result, candidate));
    if (entry != nullptr && entry->kind == sim::TreeEntry::Kind::kFile &&
        (entry->mode & 0111) != 0) {
      return candidate;
    }
  }
  return "";
}

std::string From(const sim::Scenario& scenario, const std::string& found) {
  if (found.empty()) return "missing";
  const bool standIn = found == sim::paths::kWatchdog ||
                       found == sim::paths::kServiceManager ||
                       found == scenario.FeederPath();
  return standIn ? "stand-in" : "image";
}

}  // namespace

bool FindCommandOrigins(const sim::Scenario& scenario,
                        std::vector<CommandOrigin>* origins,
                        std::string* error) {
  if (scenario.rootImage.empty()) {
    *error = "the device has no root image to ask";
    return false;
  }
  const std::string script = ProbeScript();
  sim::Result result;
  if (!sim::RunFunction(
          scenario,
          [&script] {
            execl("/bin/sh", "sh", "-c", script.c_str(),
                  static_cast<char*>(nullptr));
            return 127;
          },
          &result, error)) {
    return false;
  }
  const std::string shell = Resolve(result, "/bin/sh");
  const bool haveShell = result.Before("/bin/sh") != nullptr;
  std::vector<CommandOrigin> found;
  CommandOrigin sh;
  sh.command = "sh";
  sh.throughShell = false;
  sh.found = haveShell ? "/bin/sh" : "";
  sh.program = haveShell ? shell : "";
  sh.from = haveShell ? "image" : "missing";
  found.push_back(sh);
  std::string::size_type start = 0;
  while (start < result.out.size()) {
    std::string::size_type end = result.out.find('\n', start);
    if (end == std::string::npos) end = result.out.size();
    const std::string line = result.out.substr(start, end - start);
    start = end + 1;
    const std::string::size_type tab = line.find('\t');
    if (tab == std::string::npos) continue;
    CommandOrigin origin;
    origin.command = line.substr(0, tab);
    origin.found = line.substr(tab + 1);
    origin.throughShell = true;
    if (!origin.found.empty() && origin.found[0] != '/') {
      origin.program = shell;
      origin.from = "image";
    } else {
      origin.program =
          origin.found.empty() ? "" : Resolve(result, origin.found);
      origin.from = From(scenario, origin.found);
    }
    found.push_back(origin);
  }
  constexpr std::size_t kShellCount =
      sizeof(kShellCommands) / sizeof(kShellCommands[0]);
  if (haveShell && found.size() != 1 + kShellCount) {
    *error =
        "the image's /bin/sh did not say how it finds the runner's "
        "commands (it printed " +
        std::to_string(result.out.size()) + " bytes)";
    return false;
  }
  // Without a shell, no command of the shell's runs.
  if (!haveShell) {
    for (const char* command : kShellCommands) {
      CommandOrigin origin;
      origin.command = command;
      origin.from = "missing";
      found.push_back(origin);
    }
  }
  for (const char* command : kDirectCommands) {
    CommandOrigin origin;
    origin.command = command;
    origin.throughShell = false;
    origin.found = FindOnPath(result, command);
    origin.program = origin.found.empty() ? "" : Resolve(result, origin.found);
    origin.from = From(scenario, origin.found);
    found.push_back(origin);
  }
  // The feeder the runner starts by its path, the scenario's stand-in.
  const std::string feeder = scenario.FeederPath();
  if (!feeder.empty()) {
    CommandOrigin origin;
    origin.command = feeder;
    origin.throughShell = false;
    const sim::TreeEntry* entry = result.Before(feeder);
    origin.found = entry != nullptr ? feeder : "";
    origin.program = origin.found;
    origin.from = From(scenario, origin.found);
    found.push_back(origin);
  }
  *origins = std::move(found);
  return true;
}

}  // namespace tools
}  // namespace vemo
