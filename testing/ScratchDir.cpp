/*
 * Makes a uniquely named directory in the constructor and removes its tree in the destructor, with
 * path_ as the link between them: it stays empty when creation failed.
 */
#include "testing/ScratchDir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/RemoveTree.h"

namespace vemo {
namespace test {

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so the pattern must be a
  // writable string.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/vemo-test-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
  } else {
    path_ = pattern;
  }
}

ScratchDir::~ScratchDir() {
  // Without a directory there is nothing to remove.
  if (path_.empty()) return;
  base::RemoveTree(path_);
}

std::vector<std::string> ScratchDir::Entries() const {
  std::vector<std::string> names;
  DIR* dir = opendir(path_.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace test
}  // namespace vemo
