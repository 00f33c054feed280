// Test-only helpers for the tools' tests: a scratch directory that removes
// itself, whole-file reads and writes, and expected field and payload bytes.
// Failures are reported through GoogleTest, so a helper that fails makes its
// test fail.
#ifndef VEMO_TOOLS_TOOLTESTUTIL_H_
#define VEMO_TOOLS_TOOLTESTUTIL_H_

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vemo {
namespace tools {
namespace testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away. Only flat contents are expected.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/vemo-tools-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    } else {
      path_ = pattern;
    }
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    for (const std::string& name : Entries()) {
      std::string full = path_ + "/" + name;
      if (::unlink(full.c_str()) != 0) ::rmdir(full.c_str());
    }
    ::rmdir(path_.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  // Names in the directory, sorted, without "." and "..".
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path_.c_str());
    if (dir == nullptr) return names;
    while (struct dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "writing " << path;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A sparse file of `size` bytes: large sizes without large disk use.
inline void MakeSparseFile(const std::string& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  int rc = ::ftruncate(fd, static_cast<off_t>(size));
  ::close(fd);
  ASSERT_EQ(rc, 0) << "ftruncate " << path;
}

// `text` followed by NUL bytes up to `width`, as the reader returns a text
// field shorter than its width.
inline std::string Padded(const std::string& text, std::size_t width) {
  return text + std::string(width - text.size(), '\0');
}

// Deterministic bytes, different for each seed, so that swapped or shifted
// payloads cannot compare equal by accident.
inline std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

}  // namespace testing
}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_TOOLTESTUTIL_H_
