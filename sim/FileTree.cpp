#include "sim/FileTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "sim/SysIo.h"

namespace vemo {
namespace sim {

using base::SysError;
using base::ScopedFd;

namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

std::uint64_t HashFile(const std::string& path) {
  std::uint64_t hash = kFnvOffset;
  ScopedFd fd(
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return 0;
  unsigned char buffer[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      hash = (hash ^ buffer[i]) * kFnvPrime;
    }
  }
  return hash;
}

TreeEntry Describe(const std::string& hostPath, const std::string& devicePath,
                   const struct stat& st) {
  TreeEntry entry;
  entry.path = devicePath;
  entry.size = static_cast<std::uint64_t>(st.st_size);
  entry.mode = st.st_mode & 07777;
  entry.uid = st.st_uid;
  entry.mtime = st.st_mtime;
  entry.nlink = st.st_nlink;
  if (S_ISREG(st.st_mode)) {
    entry.kind = TreeEntry::Kind::kFile;
    entry.hash = HashFile(hostPath);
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

void Walk(const std::string& root, const std::string& deviceDir,
          const std::vector<std::string>& excluded,
          std::vector<TreeEntry>* entries) {
  std::vector<std::string> names;
  if (!ListDirectory(root + deviceDir, &names)) return;
  for (const std::string& name : names) {
    std::string devicePath = (deviceDir == "/" ? "" : deviceDir) + "/" + name;
    if (Excluded(devicePath, excluded)) continue;
    std::string hostPath = root + devicePath;
    struct stat st;
    if (lstat(hostPath.c_str(), &st) != 0) continue;
    entries->push_back(Describe(hostPath, devicePath, st));
    if (S_ISDIR(st.st_mode)) Walk(root, devicePath, excluded, entries);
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
                 std::vector<TreeEntry>* entries, std::string* error) {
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
  Walk(root, "/", excluded, &found);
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
