/*
 * Turns a device's recorded state, a JSON manifest, into a simulator scenario: kernel text, disk
 * sizes, free space and the files to plant. LoadStateManifest reads a file of limited size and
 * hands its text to ApplyStateManifest, which checks version, kernel, file systems, roots and
 * entries in that order. The roots must be known before the entries, since each entry has to lie
 * below one, and the disk sizes before the files' totals are compared with them. Results gather in
 * a copy of the caller's scenario, so a refused manifest changes only *error.
 */
#include "tools/rehearse/StateManifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "tools/RegularFile.h"
#include "upgrader/RunnerTexts.h"
#include "upgrader/state/CaptureRoots.h"
#include "upgrader/state/StateCapture.h"

namespace vemo {
namespace tools {

namespace {

using Json = nlohmann::json;

// The unit in which file contents are charged to a disk, and of which the free space on "/" must
// be a multiple.
constexpr std::uint64_t kPage = 4096;
// The ids the simulator maps for the device (simulator.md, the seal).
constexpr std::uint64_t kLargestId = 65535;

// The result is false in every case, so that a caller can set *error and leave in one statement.
bool Fail(const std::string& where, const std::string& why,
          std::string* error) {
  *error = where + ": " + why;
  return false;
}

// The exact bytes of text member `key`: its hex form when it has one.
bool Bytes(const Json& object, const char* key, std::string* bytes) {
  // The hex form wins when both are there, and a broken one is refused rather than passed over for
  // the plain text. It can carry bytes that are not UTF-8 and so have no place in JSON text:
  // "ff00" gives 0xFF and 0x00.
  const auto hex = object.find(std::string(key) + "Hex");
  if (hex == object.end()) {
    const auto text = object.find(key);
    if (text == object.end() || !text->is_string()) return false;
    *bytes = text->get<std::string>();
    return true;
  }
  if (!hex->is_string()) return false;
  const std::string digits = hex->get<std::string>();
  if (digits.size() % 2 != 0) return false;
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    // Both digits are tested first because std::stoi is more lenient: it would read "+a" as 10 and
    // throw on "zz".
    if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
        !std::isxdigit(static_cast<unsigned char>(digits[i + 1]))) {
      return false;
    }
    out.push_back(
        static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  *bytes = std::move(out);
  return true;
}

// An absolute path of plain names: no empty, "." or ".." component and no
// NUL, so that it names one place below "/" and nothing outside it.
bool PlainPath(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  if (path.find('\0') != std::string::npos) return false;
  std::size_t start = 1;
  // For "/a/b" the names are "a" and "b"; at the last one end becomes path.size(), and start, one
  // past that, ends the loop. "/a//b" fails on the empty name between its slashes.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == ".." || name.size() > 255) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// The added slash keeps neighbours apart: "/etc/passwd" is below "/etc", "/etcetera" is not. A
// root counts as below itself. The root must come without a closing slash.
bool Below(const std::string& root, const std::string& path) {
  return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

// The JSON library marks an integer as unsigned only when it has no minus sign, so -1, 1.0 and "1"
// are refused instead of converted.
bool Unsigned(const Json& object, const char* key, std::uint64_t* value) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_number_unsigned()) return false;
  *value = member->get<std::uint64_t>();
  return true;
}

struct FileSystemSize {
  std::uint64_t size = 0;
  std::uint64_t free = 0;
};

// The list goes by position: the expected path must stand at this index, and finding it at another
// does not help. *why gets the reason alone; the caller puts the manifest's place before it.
bool ReadFileSystem(const Json& manifest, std::size_t index,
                    const std::string& expected, FileSystemSize* fs,
                    std::string* why) {
  const auto list = manifest.find("fileSystems");
  if (list == manifest.end() || !list->is_array() || list->size() <= index) {
    *why = "no measure of " + expected;
    return false;
  }
  const Json& item = (*list)[index];
  std::string path;
  if (!item.is_object() || !Bytes(item, "path", &path) || path != expected) {
    *why = "fileSystems[" + std::to_string(index) + "] is not " + expected;
    return false;
  }
  if (!Unsigned(item, "size", &fs->size) ||
      !Unsigned(item, "free", &fs->free)) {
    *why = "no size and free space of " + expected;
    return false;
  }
  // Keeps size - free from wrapping round when ApplyStateManifest compares the files' totals.
  if (fs->free > fs->size) {
    *why = "more free than the size of " + expected;
    return false;
  }
  return true;
}

}  // namespace

bool ApplyStateManifest(const std::string& text, const std::string& where,
                        sim::Scenario* scenario, std::string* error) {
  // With exceptions turned off, a syntax error gives a discarded value, which the next test
  // catches; an empty text ends there too.
  const Json manifest = Json::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    return Fail(where, "not one JSON object", error);
  }
  const auto version = manifest.find("schemaVersion");
  if (version == manifest.end() || !version->is_number_integer() ||
      version->get<int>() != upgrader::state::kManifestVersion) {
    return Fail(where,
                "not a device-state manifest of schemaVersion " +
                    std::to_string(upgrader::state::kManifestVersion),
                error);
  }
  // Starting from a copy keeps whatever the manifest does not set as the caller had it.
  sim::Scenario built = *scenario;

  const auto kernel = manifest.find("kernel");
  std::string kernelText;
  if (kernel == manifest.end() || !kernel->is_object() ||
      !Bytes(*kernel, "text", &kernelText)) {
    return Fail(where, "no kernel text (\"kernel\".\"text\")", error);
  }
  built.kernelVersion = kernelText;

  std::string why;
  FileSystemSize root;
  FileSystemSize ramDisk;
  // Below() adds a slash of its own, so the RAM disk's path is kept without the closing one.
  std::string ramDiskPath = upgrader::kRamDisk;
  ramDiskPath.pop_back();
  if (!ReadFileSystem(manifest, 0, "/", &root, &why) ||
      !ReadFileSystem(manifest, 1, ramDiskPath, &ramDisk, &why)) {
    return Fail(where, why, error);
  }
  // 8192 passes, 5000 does not. Only "/" is tested: of the RAM disk the scenario gets the size,
  // not the free space.
  if (root.free % kPage != 0) {
    return Fail(where,
                "the free space on \"/\", " + std::to_string(root.free) +
                    " bytes, is not a whole number of 4096-byte pages",
                error);
  }
  built.rootSize = root.size;
  built.freeBytes = root.free;
  built.ramDiskSize = ramDisk.size;

  // The roots device-state captures, and at most one more: the feeder.
  const std::vector<std::string> fixed = upgrader::state::CaptureRoots("");
  const auto rootsMember = manifest.find("roots");
  if (rootsMember == manifest.end() || !rootsMember->is_array()) {
    return Fail(where, "no \"roots\"", error);
  }
  std::vector<std::string> roots;
  std::size_t extra = 0;
  for (const Json& item : *rootsMember) {
    std::string path;
    if (!item.is_object() || !Bytes(item, "path", &path) || !PlainPath(path)) {
      return Fail(where, "a root that is not a plain absolute path", error);
    }
    if (std::find(fixed.begin(), fixed.end(), path) == fixed.end()) {
      // The count rises for each root outside the fixed ones, so a second is refused even if it
      // repeats the first. /proc and /dev themselves are refused along with what lies in them.
      if (++extra > 1 || Below("/proc", path) || Below("/dev", path)) {
        return Fail(where,
                    "the root " + path + " is none that device-state captures",
                    error);
      }
    }
    roots.push_back(path);
  }

  const auto entries = manifest.find("entries");
  if (entries == manifest.end() || !entries->is_array()) {
    return Fail(where, "no \"entries\"", error);
  }
  if (entries->size() > upgrader::state::kMaxEntries) {
    return Fail(where,
                std::to_string(entries->size()) + " entries, more than the " +
                    std::to_string(upgrader::state::kMaxEntries) +
                    " a device's capture holds",
                error);
  }
  std::set<std::string> seen;
  // The first name of each file that has several, by device and inode.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> firstNames;
  std::uint64_t onRoot = 0;
  std::uint64_t onRamDisk = 0;
  std::vector<sim::PlantedFile> files;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const Json& item = (*entries)[i];
    const std::string at = "entry " + std::to_string(i + 1);
    std::string path;
    if (!item.is_object() || !Bytes(item, "path", &path)) {
      return Fail(where, at + " has no path", error);
    }
    if (!PlainPath(path)) {
      return Fail(where,
                  at + ": \"" + path +
                      "\" is not a plain absolute path (an empty, \".\" or "
                      "\"..\" name)",
                  error);
    }
    bool captured = false;
    for (const std::string& r : roots) captured |= Below(r, path);
    if (!captured) {
      return Fail(where, at + ": " + path + " lies below no captured root",
                  error);
    }
    // Recorded before any entry is skipped below, so a repeat is refused even when one of the two
    // has no type.
    if (!seen.insert(path).second) {
      return Fail(where, at + ": " + path + " is given twice", error);
    }
    const auto type = item.find("type");
    // What could not be read is not known well enough to be built.
    if (type == item.end()) continue;
    // The simulator's own fstab names the RAM disk as the device's does.
    if (path == "/etc/fstab") continue;
    std::uint64_t size = 0;
    std::uint64_t mode = 0;
    std::uint64_t uid = 0;
    std::uint64_t gid = 0;
    // Tested as a signed integer and not through Unsigned(), because a time before 1970 is
    // negative.
    const auto mtime = item.find("mtime");
    if (!type->is_string() || !Unsigned(item, "size", &size) ||
        !Unsigned(item, "mode", &mode) || !Unsigned(item, "uid", &uid) ||
        !Unsigned(item, "gid", &gid) || mtime == item.end() ||
        !mtime->is_number_integer()) {
      return Fail(where, at + " (" + path + ") lacks its status", error);
    }
    // 07777 covers the permission bits with set-user-ID, set-group-ID and sticky. A full st_mode
    // such as 0100644 is refused, as it holds the file type too.
    if (mode > 07777) {
      return Fail(where, at + " (" + path + ") has no valid mode", error);
    }
    if (uid > kLargestId || gid > kLargestId) {
      return Fail(where,
                  at + " (" + path + ") is owned by " + std::to_string(uid) +
                      ":" + std::to_string(gid) +
                      ", outside the device's ids 0-65535",
                  error);
    }
    sim::PlantedFile file;
    file.path = path;
    // The range tests above keep this cast and the next two from losing bits.
    file.mode = static_cast<unsigned int>(mode);
    file.uid = static_cast<unsigned int>(uid);
    file.gid = static_cast<unsigned int>(gid);
    file.mtime = mtime->get<std::int64_t>();
    const std::string kind = type->get<std::string>();
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Without both numbers a file cannot be matched to its other names and is planted and counted
    // on its own.
    const bool linked =
        Unsigned(item, "device", &device) && Unsigned(item, "inode", &inode);
    if (kind == "file" && linked) {
      // emplace leaves an existing entry alone, so the first name in the manifest's order stays
      // the target of all later ones. It already stands in files, ahead of its links.
      const auto first =
          firstNames.emplace(std::make_pair(device, inode), path);
      if (!first.second) {
        // Another name of a file planted already: no more room taken.
        files.push_back(sim::HardLink(path, first.first->second));
        continue;
      }
    }
    if (kind == "file") {
      file.kind = sim::PlantedFile::Kind::kFile;
      file.size = size;
      // Rounds up to whole pages: 1 byte takes 4096, 4097 bytes take 8192, and an empty file takes
      // none.
      const std::uint64_t pages = (size + kPage - 1) / kPage * kPage;
      (Below(ramDiskPath, path) ? onRamDisk : onRoot) += pages;
    } else if (kind == "directory") {
      file.kind = sim::PlantedFile::Kind::kDirectory;
    } else if (kind == "symlink") {
      file.kind = sim::PlantedFile::Kind::kSymlink;
      if (!Bytes(item, "target", &file.target) || file.target.empty()) {
        return Fail(where, at + " (" + path + ") is a link without a target",
                    error);
      }
      // The simulator plants a link with the time of its planting.
      file.mtime.reset();
    } else if (kind == "fifo") {
      file.kind = sim::PlantedFile::Kind::kFifo;
    } else {
      return Fail(where,
                  at + " (" + path + ") is a " + kind +
                      ", which a simulated device cannot hold",
                  error);
    }
    files.push_back(std::move(file));
  }
  // Size less free is what is in use: with 1048576 bytes and 262144 free, files may take up to
  // 786432. Directories, links and fifos add nothing to the total, so it may well be lower.
  if (onRoot > root.size - root.free) {
    return Fail(where,
                "its files take " + std::to_string(onRoot) +
                    " bytes on \"/\", more than the " +
                    std::to_string(root.size - root.free) + " of its " +
                    std::to_string(root.size) + " bytes that are in use",
                error);
  }
  if (onRamDisk > ramDisk.size - ramDisk.free) {
    return Fail(where,
                "its files take " + std::to_string(onRamDisk) +
                    " bytes of the RAM disk, more than the " +
                    std::to_string(ramDisk.size - ramDisk.free) +
                    " that are in use",
                error);
  }
  // Added behind any files the caller's scenario held already.
  built.files.insert(built.files.end(), files.begin(), files.end());
  *scenario = std::move(built);
  return true;
}

bool LoadStateManifest(const std::string& path, sim::Scenario* scenario,
                       std::string* error) {
  base::ScopedFd fd;
  struct stat st;
  if (!OpenRegular(path, 0, &fd, &st, error)) return false;
  // Tested before the buffer is made, so that kMaxManifestBytes bounds the memory taken for the
  // text.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxManifestBytes) {
    return Fail(path,
                std::to_string(st.st_size) + " bytes, more than the " +
                    std::to_string(kMaxManifestBytes) +
                    " a device's manifest takes",
                error);
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  if (!base::ReadFully(fd.get(), &text[0], text.size(), &got)) {
    *error = base::SysError("read " + path);
    return false;
  }
  // If fewer bytes came than the status promised, the zero bytes left at the end must not reach
  // the parser.
  text.resize(got);
  return ApplyStateManifest(text, path, scenario, error);
}

}  // namespace tools
}  // namespace vemo
