#include "sim/FileTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "sim/SysIo.h"

namespace vemo {
namespace sim {

using base::ScopedFd;
using base::SysError;

namespace {

// Whole buffers, eight bytes a step: each word is mixed into the state with
// a multiplication and a shift, so that any changed byte changes the hash.
// It only has to tell a file that changed from one that did not, in a
// snapshot taken twice per run; a byte at a time would cost more than the
// copy of the file itself.
constexpr std::uint64_t kSeed = 0x243f6a8885a308d3ull;
constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;

std::uint64_t Mix(std::uint64_t hash, std::uint64_t word) {
  hash = (hash ^ word) * kMultiplier;
  return hash ^ (hash >> 29);
}

std::uint64_t HashFile(const std::string& path, std::vector<char>* buffer) {
  ScopedFd fd(
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return 0;
  std::uint64_t hash = kSeed;
  std::uint64_t length = 0;
  for (;;) {
    std::size_t got = 0;
    if (!base::ReadFully(fd.get(), buffer->data(), buffer->size(), &got)) {
      break;
    }
    // Only the last read of a file is short, so whole words never straddle
    // two reads.
    std::size_t at = 0;
    for (; at + 8 <= got; at += 8) {
      std::uint64_t word;
      std::memcpy(&word, buffer->data() + at, 8);
      hash = Mix(hash, word);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, buffer->data() + at, got - at);
    if (got > at) hash = Mix(hash, tail);
    length += got;
    if (got < buffer->size()) break;
  }
  return Mix(hash, length);
}

TreeEntry Describe(const std::string& hostPath, const std::string& devicePath,
                   const struct stat& st, std::vector<char>* buffer) {
  TreeEntry entry;
  entry.path = devicePath;
  entry.size = static_cast<std::uint64_t>(st.st_size);
  entry.mode = st.st_mode & 07777;
  entry.uid = st.st_uid;
  entry.mtime = st.st_mtime;
  entry.nlink = st.st_nlink;
  if (S_ISREG(st.st_mode)) {
    entry.kind = TreeEntry::Kind::kFile;
    entry.hash = HashFile(hostPath, buffer);
  } else if (S_ISDIR(st.st_mode)) {
    entry.kind = TreeEntry::Kind::kDirectory;
    entry.size = 0;  // a directory's size says nothing about the device
  } else if (S_ISLNK(st.st_mode)) {
    entry.kind = TreeEntry::Kind::kSymlink;
    ReadLink(hostPath, &entry.target);
  }
  return entry;
}

bool Excluded(const std::string& devicePath,
              const std::vector<std::string>& excluded) {
  return std::find(excluded.begin(), excluded.end(), devicePath) !=
         excluded.end();
}

// Where a device path lies on the host: below `root`, or for the subtree at
// `livePath` (itself included) below `liveRoot`.
struct Roots {
  std::string root;
  std::string liveRoot;
  std::string livePath;

  std::string Host(const std::string& devicePath) const {
    const bool live =
        !livePath.empty() &&
        (devicePath == livePath ||
         devicePath.compare(0, livePath.size() + 1, livePath + "/") == 0);
    return (live ? liveRoot : root) + (devicePath == "/" ? "" : devicePath);
  }
};

void Walk(const Roots& roots, const std::string& deviceDir,
          const std::vector<std::string>& excluded, std::vector<char>* buffer,
          std::vector<TreeEntry>* entries) {
  std::vector<std::string> names;
  if (!ListDirectory(roots.Host(deviceDir), &names)) return;
  for (const std::string& name : names) {
    std::string devicePath = (deviceDir == "/" ? "" : deviceDir) + "/" + name;
    if (Excluded(devicePath, excluded)) continue;
    std::string hostPath = roots.Host(devicePath);
    struct stat st;
    if (lstat(hostPath.c_str(), &st) != 0) continue;
    entries->push_back(Describe(hostPath, devicePath, st, buffer));
    if (S_ISDIR(st.st_mode)) Walk(roots, devicePath, excluded, buffer, entries);
  }
}

bool SameObject(const TreeEntry& a, const TreeEntry& b) {
  if (a.kind != b.kind || a.mode != b.mode || a.uid != b.uid) return false;
  if (a.kind == TreeEntry::Kind::kDirectory) return true;
  return a.size == b.size && a.nlink == b.nlink && a.hash == b.hash &&
         a.target == b.target && a.mtime == b.mtime;
}

}  // namespace

bool CaptureTree(const std::string& root,
                 const std::vector<std::string>& excluded,
                 std::vector<TreeEntry>* entries, std::string* error,
                 const std::string& liveRoot, const std::string& livePath) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0) {
    *error = SysError("stat " + root);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "the device root " + root + " is not a directory";
    return false;
  }
  std::vector<TreeEntry> found;
  std::vector<char> buffer(256 * 1024);  // a multiple of 8 (see HashFile)
  Walk(Roots{root, liveRoot, livePath}, "/", excluded, &buffer, &found);
  std::sort(
      found.begin(), found.end(),
      [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
  *entries = std::move(found);
  return true;
}

void DiffTrees(const std::vector<TreeEntry>& before,
               const std::vector<TreeEntry>& after,
               std::vector<std::string>* created,
               std::vector<std::string>* changed,
               std::vector<std::string>* deleted) {
  std::map<std::string, const TreeEntry*> old;
  for (const TreeEntry& entry : before) old[entry.path] = &entry;
  created->clear();
  changed->clear();
  deleted->clear();
  for (const TreeEntry& entry : after) {
    auto it = old.find(entry.path);
    if (it == old.end()) {
      created->push_back(entry.path);
      continue;
    }
    if (!SameObject(*it->second, entry)) changed->push_back(entry.path);
    old.erase(it);
  }
  for (const auto& gone : old) deleted->push_back(gone.first);
  std::sort(created->begin(), created->end());
  std::sort(changed->begin(), changed->end());
}

}  // namespace sim
}  // namespace vemo
