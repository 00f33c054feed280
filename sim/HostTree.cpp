/*
 * Turns host files into PlantedFile records for the simulated device, either by walking a
 * directory tree with lstat or by checking one file. LoadTree recurses and appends to one shared
 * list, and a map of the inodes already met, created by LoadHostTree for one walk, is handed down
 * through every level. Regular files are recorded by host path and size, without reading their
 * bytes. On failure the reason is in *error, and records appended before it stay in the list.
 */
#include "sim/HostTree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <utility>

#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "sim/SysIo.h"

namespace vemo {
namespace sim {

using base::ScopedFd;
using base::SysError;

namespace {

using SeenFiles = std::map<std::pair<dev_t, ino_t>, std::string>;

bool LoadTree(const std::string& hostDir, const std::string& devicePath,
              SeenFiles* seen, std::vector<PlantedFile>* files,
              std::string* error) {
  std::vector<std::string> names;
  if (!ListDirectory(hostDir, &names)) {
    *error = SysError("cannot read " + hostDir);
    return false;
  }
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
    // Drops the file type bits and keeps the permission, set-id and sticky bits; the type goes
    // into file.kind instead.
    file.mode = st.st_mode & 07777;
    file.mtime = static_cast<std::int64_t>(st.st_mtime);
    if (S_ISDIR(st.st_mode)) {
      file.kind = PlantedFile::Kind::kDirectory;
      // Appended before the recursion, which is what puts a parent ahead of its children.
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
    // An inode number is unique only within one file system, so the device number is part of the
    // key.
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto known = seen->find(key);
    if (known != seen->end()) {
      file.kind = PlantedFile::Kind::kHardLink;
      // The link target is the first name's path on the device, not on the host.
      file.target = known->second;
      file.mtime.reset();
      files->push_back(file);
      continue;
    }
    (*seen)[key] = device;
    file.source = host;
    file.size = static_cast<std::uint64_t>(st.st_size);
    files->push_back(file);
  }
  return true;
}

}  // namespace

bool LoadHostTree(const std::string& hostDir, std::vector<PlantedFile>* files,
                  std::string* error) {
  SeenFiles seen;
  // With an empty device path, the entry "var" of hostDir becomes "/var"; hostDir itself gets no
  // record.
  return LoadTree(hostDir, "", &seen, files, error);
}

// Opened once here so that an unreadable file is refused before a device
// is built for it.
bool HostFile(const std::string& hostPath, const std::string& devicePath,
              PlantedFile* file, std::string* error) {
  ScopedFd fd(open(hostPath.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    *error = SysError("cannot read " + hostPath);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = hostPath + " is not a regular file";
    return false;
  }
  *file = PlantedFile();
  file->path = devicePath;
  file->source = hostPath;
  file->size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

}  // namespace sim
}  // namespace vemo
