#include "tools/rehearse/ScenarioList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "tools/RegularFile.h"
#include "tools/ToolText.h"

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
constexpr Key kKeys[] = {
    {"rootSize", "root-size", true, false},
    {"ramDiskSize", "ramdisk-size", true, false},
    {"free", "free", true, false},
    {"kernel", "kernel", false, false},
    {"plant", "plant", false, true},
    {"watchdog", "watchdog", false, false},
    {"containerName", "name", false, false},
    {"upgrader", "upgrader", false, true},
    {"rootImage", "root-image", false, true},
    {"state", "state", false, true},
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

// The parser's input, counting the bytes it has taken. The parser reports
// no position to a handler, only to its error; the count gives one for
// every key and value.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, std::size_t* taken)
      : at_(at), taken_(taken) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*taken_;
    return *this;
  }
  bool operator==(const CountingIterator& other) const {
    return at_ == other.at_;
  }
  bool operator!=(const CountingIterator& other) const {
    return at_ != other.at_;
  }

 private:
  const char* at_;
  std::size_t* taken_;
};

// "LINE:COLUMN" of the byte at `offset` of `text` (its end at most).
// Columns count characters, as an editor shows them; a byte that is not
// UTF-8 counts as one.
std::string LineColumn(const std::string& text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset;) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
      ++i;
      continue;
    }
    ++column;
    i += std::max<std::size_t>(Utf8Length(text, i), 1);
  }
  return std::to_string(line) + ":" + std::to_string(column);
}

// A list is four levels deep; a deeper one is a mistake, and would cost
// memory in the square of its depth for the places noted.
constexpr std::size_t kMaxDepth = 16;

// Builds the document as nlohmann's own parser would, but refuses a key
// that its object already has (the library keeps the last one without a
// word) and notes where each member's key and each array item begins, by
// JSON pointer.
//
// When an event arrives, the parser has taken the bytes up to the end of
// its token, or one byte further after a number, and that byte is a
// separator or blank. So a token begins at the first byte after the
// previous event's count that is neither blank, ',' nor ':'.
class DocumentBuilder {
 public:
  using Pointer = Json::json_pointer;

  DocumentBuilder(const std::string& text, const std::size_t* taken, Json* root,
                  std::map<std::string, std::size_t>* at)
      : text_(text), taken_(taken), root_(root), at_(at) {}

  // Where the parse stopped and why, when sax_parse returned false.
  std::size_t errorOffset = 0;
  std::string errorText;

  bool null() { return Value(Json()); }
  bool boolean(bool value) { return Value(value); }
  bool number_integer(Json::number_integer_t value) { return Value(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return Value(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) {
    return Value(value);
  }
  bool string(Json::string_t& value) { return Value(value); }
  bool binary(Json::binary_t& value) { return Value(value); }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(Json::string_t& name) {
    const std::size_t start = TokenStart();
    Json& object = *open_.back().value;
    const std::string pointer = (open_.back().pointer / name).to_string();
    if (object.contains(name)) {
      errorOffset = start;
      errorText = "duplicate key \"" + name + "\", given first at " +
                  LineColumn(text_, (*at_)[pointer]);
      return false;
    }
    key_ = name;
    (*at_)[pointer] = start;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const Json::exception& error) {
    // The count includes the byte that did not fit, or the end.
    errorOffset = position > 0 ? position - 1 : 0;
    // The library's text, without its own "[json.exception...] parse
    // error at line L, column C: " opening.
    errorText = error.what();
    const std::string::size_type colon = errorText.find(": ");
    if (colon != std::string::npos) errorText.erase(0, colon + 2);
    return false;
  }

 private:
  struct Container {
    Json* value;
    Pointer pointer;
  };

  std::size_t TokenStart() {
    std::size_t i = std::min(last_, text_.size());
    while (i < text_.size() && std::strchr(" \t\r\n,:", text_[i]) != nullptr) {
      ++i;
    }
    last_ = *taken_;
    return i;
  }

  // Places `value` in the open array or object, or as the root; its
  // place in *slot and *pointer.
  void Place(Json value, Json** slot, Pointer* pointer) {
    const std::size_t start = TokenStart();
    if (open_.empty()) {
      *root_ = std::move(value);
      *slot = root_;
      *pointer = Pointer();
      (*at_)[""] = start;
      return;
    }
    Json& parent = *open_.back().value;
    if (parent.is_object()) {
      *slot = &parent[key_];
      **slot = std::move(value);
      *pointer = open_.back().pointer / key_;
      return;
    }
    *pointer = open_.back().pointer / parent.size();
    parent.push_back(std::move(value));
    *slot = &parent.back();
    (*at_)[pointer->to_string()] = start;
  }

  bool Value(Json value) {
    Json* slot = nullptr;
    Pointer pointer;
    Place(std::move(value), &slot, &pointer);
    return true;
  }

  // An open array or object stays where it is placed while it is open:
  // nothing is added to its parent until it closes.
  bool Open(Json value) {
    if (open_.size() == kMaxDepth) {
      errorOffset = TokenStart();
      errorText = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    Json* slot = nullptr;
    Pointer pointer;
    Place(std::move(value), &slot, &pointer);
    open_.push_back({slot, std::move(pointer)});
    return true;
  }

  bool Close() {
    TokenStart();
    open_.pop_back();
    return true;
  }

  const std::string& text_;
  const std::size_t* const taken_;
  Json* const root_;
  std::map<std::string, std::size_t>* const at_;
  std::vector<Container> open_;
  std::string key_;
  std::size_t last_ = 0;
};

// The list's text, parsed, and where its parts are.
class ListText {
 public:
  explicit ListText(const std::string& path) : path_(path) {}

  bool Parse(std::string* error) {
    if (!ReadText(path_, &text_, error)) return false;
    std::size_t taken = 0;
    DocumentBuilder builder(text_, &taken, &root_, &at_);
    if (!Json::sax_parse(CountingIterator(text_.data(), &taken),
                         CountingIterator(text_.data() + text_.size(), &taken),
                         &builder)) {
      *error = Where(builder.errorOffset) + builder.errorText;
      return false;
    }
    return true;
  }

  const Json& root() const { return root_; }

  // "PATH:LINE:COLUMN: " of the key of the member, or the array item, at
  // `pointer`; of the text's start when it is not known.
  std::string At(const Json::json_pointer& pointer) const {
    const auto found = at_.find(pointer.to_string());
    return Where(found != at_.end() ? found->second : 0);
  }

 private:
  std::string Where(std::size_t offset) const {
    return path_ + ":" + LineColumn(text_, offset) + ": ";
  }

  const std::string path_;
  std::string text_;
  Json root_;
  std::map<std::string, std::size_t> at_;
};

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

bool ReadScenario(const ListText& list, std::size_t index,
                  const std::string& folder, const RehearseOptions& defaults,
                  FleetScenario* scenario, std::string* error) {
  const Json::json_pointer here = Json::json_pointer("/scenarios") / index;
  const Json& item = list.root()[here];
  const std::string where = "scenario " + std::to_string(index + 1);
  if (!item.is_object()) {
    *error = list.At(here) + where + " is not an object";
    return false;
  }
  const auto name = item.find("name");
  if (name == item.end() || !name->is_string() ||
      !PlainName(name->get<std::string>())) {
    *error = list.At(name == item.end() ? here : here / "name") + where +
             " needs a \"name\": a text without control characters";
    return false;
  }
  scenario->name = name->get<std::string>();
  scenario->options = defaults;
  const std::string named = where + " (\"" + scenario->name + "\")";
  for (auto member = item.begin(); member != item.end(); ++member) {
    const std::string at = list.At(here / member.key());
    if (member.key() == "name" || member.key() == "description") {
      if (!member->is_string()) {
        *error = at + named + ": \"" + member.key() + "\" must be a text";
        return false;
      }
      continue;
    }
    const Key* key = nullptr;
    for (const Key& k : kKeys) {
      if (member.key() == k.json) key = &k;
    }
    if (key == nullptr) {
      *error = at + named + ": unknown key \"" + member.key() + "\"";
      return false;
    }
    std::string value;
    if (key->size && member->is_number_unsigned()) {
      value = std::to_string(member->get<std::uint64_t>());
    } else if (member->is_string()) {
      value = member->get<std::string>();
    } else {
      *error = at + named + ": \"" + member.key() + "\" must be " +
               (key->size ? "a number of bytes or a size text" : "a text");
      return false;
    }
    if (key->path && !value.empty() && value[0] != '/') {
      value = folder + value;
    }
    std::string why;
    if (!ApplyDeviceOption(key->option, value, &scenario->options, &why)) {
      *error = at + named + ": \"" + member.key() + "\": " + why;
      return false;
    }
  }
  return true;
}

std::string TooMany(const std::string& path) {
  return path + ": more than " + std::to_string(kMaxScenarios) + " scenarios";
}

// The names of the manifests directly in the folder `fd` (`path`), in byte
// order: regular files whose names end in ".json" after at least one other
// character. A link is not followed, so a link to a manifest elsewhere is
// not one of the fleet's.
bool ManifestNames(int fd, const std::string& path,
                   std::vector<std::string>* names, std::string* error) {
  const int listed = dup(fd);
  if (listed < 0) {
    *error = base::SysError("Couldn't read the folder " + path);
    return false;
  }
  DIR* const folder = fdopendir(listed);
  if (folder == nullptr) {
    *error = base::SysError("Couldn't read the folder " + path);
    close(listed);
    return false;
  }
  static const std::string kSuffix = ".json";
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(folder);
    if (entry == nullptr) {
      if (errno != 0) {
        *error = base::SysError("Couldn't read the folder " + path);
        ok = false;
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name.size() <= kSuffix.size() ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) !=
            0) {
      continue;
    }
    struct stat st;
    if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *error =
          base::SysError("Couldn't read the status of " + path + "/" + name);
      ok = false;
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // Stopped here rather than after the listing: a hostile folder may
    // hold any number of names.
    if (names->size() == kMaxScenarios) {
      *error = TooMany(path);
      ok = false;
      break;
    }
    names->push_back(name);
  }
  closedir(folder);
  if (!ok) return false;
  std::sort(names->begin(), names->end());
  return true;
}

// A folder of manifests: one scenario per manifest, named by its file.
bool LoadManifestFolder(int fd, const std::string& path,
                        const RehearseOptions& defaults,
                        std::vector<FleetScenario>* scenarios,
                        std::string* error) {
  std::vector<std::string> names;
  if (!ManifestNames(fd, path, &names, error)) return false;
  if (names.empty()) {
    *error = path + ": the folder holds no manifest (no NAME.json file)";
    return false;
  }
  const std::string folder = path.back() == '/' ? path : path + "/";
  std::vector<FleetScenario> read;
  for (const std::string& file : names) {
    FleetScenario scenario;
    scenario.name = file.substr(0, file.size() - 5);
    if (!PlainName(scenario.name)) {
      *error = folder + ShowBytes(file) +
               ": a manifest's name must be a text without control characters";
      return false;
    }
    scenario.options = defaults;
    std::string why;
    if (!ApplyDeviceOption("state", folder + file, &scenario.options, &why)) {
      *error = folder + file + ": " + why;
      return false;
    }
    read.push_back(std::move(scenario));
  }
  *scenarios = std::move(read);
  return true;
}

}  // namespace

bool LoadScenarioList(const std::string& path, const RehearseOptions& defaults,
                      std::vector<FleetScenario>* scenarios,
                      std::string* error) {
  {
    const base::ScopedFd folder(
        open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) {
      return LoadManifestFolder(folder.get(), path, defaults, scenarios, error);
    }
  }
  ListText text(path);
  if (!text.Parse(error)) return false;
  const Json& list = text.root();
  const auto items = list.is_object() ? list.find("scenarios") : list.end();
  if (items == list.end() || !items->is_array() || items->empty()) {
    *error = text.At(items == list.end() ? Json::json_pointer()
                                         : Json::json_pointer("/scenarios")) +
             "the list must be an object whose \"scenarios\" is a list of at "
             "least one scenario";
    return false;
  }
  for (auto member = list.begin(); member != list.end(); ++member) {
    if (member.key() != "scenarios" && member.key() != "description") {
      *error = text.At(Json::json_pointer() / member.key()) + "unknown key \"" +
               member.key() + "\"";
      return false;
    }
  }
  const std::string::size_type slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "" : path.substr(0, slash + 1);
  if (items->size() > kMaxScenarios) {
    *error = text.At(Json::json_pointer("/scenarios")) + TooMany(path);
    return false;
  }
  std::vector<FleetScenario> read;
  std::set<std::string> names;
  for (std::size_t i = 0; i < items->size(); ++i) {
    FleetScenario scenario;
    if (!ReadScenario(text, i, folder, defaults, &scenario, error)) {
      return false;
    }
    if (!names.insert(scenario.name).second) {
      *error = text.At(Json::json_pointer("/scenarios") / i / "name") +
               "scenario " + std::to_string(i + 1) + ": the name \"" +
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
