#include "sim/HostTree.h"

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <utility>

#include "base/SysError.h"
#include "sim/SysIo.h"

namespace vemo {
namespace sim {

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
    file.mode = st.st_mode & 07777;
    file.mtime = static_cast<std::int64_t>(st.st_mtime);
    if (S_ISDIR(st.st_mode)) {
      file.kind = PlantedFile::Kind::kDirectory;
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
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto known = seen->find(key);
    if (known != seen->end()) {
      file.kind = PlantedFile::Kind::kHardLink;
      file.target = known->second;
      file.mtime.reset();
      files->push_back(file);
      continue;
    }
    (*seen)[key] = device;
    if (!ReadHostFile(host, &file.contents, error)) return false;
    file.size = file.contents.size();
    files->push_back(file);
  }
  return true;
}

}  // namespace

bool LoadHostTree(const std::string& hostDir, std::vector<PlantedFile>* files,
                  std::string* error) {
  SeenFiles seen;
  return LoadTree(hostDir, "", &seen, files, error);
}

// One byte more than the size is asked for, so that a file that grew since
// the stat is caught as well as one that shrank.
bool ReadHostFile(const std::string& path, std::string* bytes,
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

}  // namespace sim
}  // namespace vemo
