/*
 * Reads a JSON file of device states into a list of named option sets, one for each scenario.
 * LoadScenarioList reads and parses the text, checks the outer object, then has ReadScenario start
 * each entry from the caller's defaults and lay the entry's own keys over them. Values are turned
 * back into option texts and go through ApplyDeviceOption, so a scenario obeys the same limits as
 * the command line. The first problem stops the load with a message that says where it is, and the
 * caller's list is replaced only when every entry was good.
 */
#include "tools/rehearse/ScenarioList.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "tools/RegularFile.h"

namespace vemo {
namespace tools {

namespace {

using Json = nlohmann::json;

// A scenario's keys and the rehearse options they set. Sizes take a
// number of bytes or rehearse's own "64M" form.
struct Key {
  const char* json;
  // Must be a name that ApplyDeviceOption knows, without dashes; any other makes the key fail for
  // every scenario that uses it.
  const char* option;
  // When set, an unsigned JSON number is accepted as well as a text.
  bool size;
  bool path;  // relative to the list's folder
};
// Adding a device setting takes one row here and a branch in ApplyDeviceOption. Options without a
// row, such as "json" or "jobs", are refused in a scenario as unknown keys.
constexpr Key kKeys[] = {
    {"rootSize", "root-size", true, false},
    {"ramDiskSize", "ramdisk-size", true, false},
    {"free", "free", true, false},
    {"kernel", "kernel", false, false},
    {"plant", "plant", false, true},
    {"watchdog", "watchdog", false, false},
    {"containerName", "name", false, false},
    {"upgrader", "upgrader", false, true},
};

// Reads in 64 KiB blocks and takes a short block as the end of the file. A file of exactly 131072
// bytes needs a third read, which gets 0 bytes.
bool ReadText(const std::string& path, std::string* text, std::string* error) {
  base::ScopedFd fd;
  struct stat st;
  if (!OpenRegular(path, 0, &fd, &st, error)) return false;
  char buffer[65536];
  for (;;) {
    std::size_t got = 0;
    if (!base::ReadFully(fd.get(), buffer, sizeof(buffer), &got)) {
      *error = base::SysError("read " + path);
      return false;
    }
    text->append(buffer, got);
    if (got < sizeof(buffer)) return true;
  }
}

// Names appear in the summary table and the JUnit report.
bool PlainName(const std::string& name) {
  if (name.empty()) return false;
  // The unsigned type matters: where char is signed, bytes of 0x80 and up would be negative and
  // count as control characters, so names with UTF-8 letters would be refused.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool ReadScenario(const Json& item, std::size_t index,
                  const std::string& folder, const RehearseOptions& defaults,
                  FleetScenario* scenario, std::string* error) {
  const std::string where = "scenario " + std::to_string(index + 1);
  if (!item.is_object()) {
    *error = where + " is not an object";
    return false;
  }
  // The name is fetched before the other members, wherever it stands in the object, so that later
  // messages can quote it.
  const auto name = item.find("name");
  if (name == item.end() || !name->is_string() ||
      !PlainName(name->get<std::string>())) {
    *error = where + " needs a \"name\": a text without control characters";
    return false;
  }
  scenario->name = name->get<std::string>();
  // Must come before the loop, since the members overwrite single fields of this copy.
  scenario->options = defaults;
  const std::string named = where + " (\"" + scenario->name + "\")";
  for (auto member = item.begin(); member != item.end(); ++member) {
    if (member.key() == "name" || member.key() == "description") {
      if (!member->is_string()) {
        *error = named + ": \"" + member.key() + "\" must be a text";
        return false;
      }
      continue;
    }
    const Key* key = nullptr;
    for (const Key& k : kKeys) {
      if (member.key() == k.json) key = &k;
    }
    if (key == nullptr) {
      *error = named + ": unknown key \"" + member.key() + "\"";
      return false;
    }
    std::string value;
    // Negative and fractional numbers are not unsigned, so they fall through to the error. The
    // number 1048576 becomes the text "1048576" and is then parsed like any size.
    if (key->size && member->is_number_unsigned()) {
      value = std::to_string(member->get<std::uint64_t>());
    } else if (member->is_string()) {
      value = member->get<std::string>();
    } else {
      *error = named + ": \"" + member.key() + "\" must be " +
               (key->size ? "a number of bytes or a size text" : "a text");
      return false;
    }
    // `folder` is empty or ends in a slash, so plain joining works: "dev" in lists/all.json
    // becomes "lists/dev". An empty value stays empty rather than turning into the folder itself,
    // so an empty "plant" can clear a default.
    if (key->path && !value.empty() && value[0] != '/') {
      value = folder + value;
    }
    std::string why;
    if (!ApplyDeviceOption(key->option, value, &scenario->options, &why)) {
      *error = named + ": \"" + member.key() + "\": " + why;
      return false;
    }
  }
  return true;
}

}  // namespace

bool LoadScenarioList(const std::string& path, const RehearseOptions& defaults,
                      std::vector<FleetScenario>* scenarios,
                      std::string* error) {
  std::string text;
  if (!ReadText(path, &text, error)) return false;
  // With exceptions turned off, a syntax error comes back as a discarded value, which has to be
  // tested before any other use.
  const Json list = Json::parse(text, nullptr, false);
  if (list.is_discarded()) {
    *error = path + " is not JSON";
    return false;
  }
  // A top level that is not an object yields end() and so shares the error for a missing list. The
  // end() test comes first because the iterator may not be dereferenced otherwise.
  const auto items = list.is_object() ? list.find("scenarios") : list.end();
  if (items == list.end() || !items->is_array() || items->empty()) {
    *error = path +
             " must be an object whose \"scenarios\" is a list of at least "
             "one scenario";
    return false;
  }
  for (auto member = list.begin(); member != list.end(); ++member) {
    if (member.key() != "scenarios" && member.key() != "description") {
      *error = path + ": unknown key \"" + member.key() + "\"";
      return false;
    }
  }
  // The slash is kept: "lists/all.json" gives "lists/", "/all.json" gives "/", and a bare file
  // name gives an empty folder, which leaves relative paths to the working directory.
  const std::string::size_type slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::vector<FleetScenario> read;
  std::set<std::string> names;
  for (std::size_t i = 0; i < items->size(); ++i) {
    FleetScenario scenario;
    if (!ReadScenario((*items)[i], i, folder, defaults, &scenario, error)) {
      return false;
    }
    // insert() reports false when the name is already in the set. The comparison is exact, so
    // names that differ only in case are both accepted.
    if (!names.insert(scenario.name).second) {
      *error = "scenario " + std::to_string(i + 1) + ": the name \"" +
               scenario.name + "\" is taken by an earlier scenario";
      return false;
    }
    read.push_back(std::move(scenario));
  }
  *scenarios = std::move(read);
  return true;
}

}  // namespace tools
}  // namespace vemo
