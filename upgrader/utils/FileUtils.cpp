#include "upgrader/utils/FileUtils.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/PrintLine.h"

namespace vemo {
namespace upgrader {
namespace utils {

namespace {

using base::PrintLine;

constexpr unsigned int kPermissionMask = 0777;

bool IsKind(const struct stat& st, mode_t kind) {
  return (st.st_mode & S_IFMT) == kind;
}

bool StatIsKind(const std::string& path, mode_t kind) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && IsKind(st, kind);
}

}  // namespace

unsigned int SaturatedByteCount(std::uint64_t blocks, std::uint64_t blockSize) {
  constexpr std::uint64_t kMax = std::numeric_limits<unsigned int>::max();
  if (blocks == 0 || blockSize == 0) return 0;
  // Dividing first keeps the test itself free of overflow: a 64-bit product
  // of two large counts would wrap and could look small.
  if (blocks > kMax / blockSize) return static_cast<unsigned int>(kMax);
  return static_cast<unsigned int>(blocks * blockSize);
}

bool MountFreeSpace(std::string path, unsigned int& freeBytes) {
  // Flush first so that space released by recent deletions is counted.
  sync();
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) return false;
  freeBytes = SaturatedByteCount(vfs.f_bavail, vfs.f_bsize);
  return true;
}

bool SetPermissions(const std::string& path, unsigned int mode) {
  return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

std::int64_t FileModificationTime(const std::string& path) {
  // 64 bits: a 32-bit device `long` would stop holding times in 2038.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtime);
}

bool FileSize(const std::string& path, unsigned int& size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !IsKind(st, S_IFREG)) return false;
  // A size that does not fit is refused rather than cut: a truncated size
  // would be a plausible but wrong answer.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) >
                            std::numeric_limits<unsigned int>::max()) {
    return false;
  }
  size = static_cast<unsigned int>(st.st_size);
  return true;
}

bool FileExists(const std::string& path) { return StatIsKind(path, S_IFREG); }

bool DirectoryExists(const std::string& path) {
  return StatIsKind(path, S_IFDIR);
}

bool LinkExists(const std::string& path, bool verbose) {
  struct stat st;
  if (verbose) {
    if (lstat(path.c_str(), &st) != 0) {
      PrintLine("Unable to lstat %s\n", path.c_str());
    } else if (!IsKind(st, S_IFLNK)) {
      PrintLine("Link %s has mode %d\n", path.c_str(),
                static_cast<int>(st.st_mode));
    }
  }
  // The answer comes from a query of its own, so that the explanation above
  // never changes it.
  return lstat(path.c_str(), &st) == 0 && IsKind(st, S_IFLNK);
}

bool VerifyPermissions(const std::string& path, unsigned int expected,
                       bool verbose) {
  struct stat st;
  if (verbose) {
    if (stat(path.c_str(), &st) != 0) {
      PrintLine("Unable to stat %s\n", path.c_str());
    } else if ((st.st_mode & kPermissionMask) != expected) {
      PrintLine("Expected permissions %d\n", static_cast<int>(expected));
      PrintLine("Actual permissions %d\n",
                static_cast<int>(st.st_mode & kPermissionMask));
    }
  }
  // Compared as whole values: an expectation with bits above 0777 (set-id,
  // sticky) can never match the masked bits.
  return stat(path.c_str(), &st) == 0 &&
         (st.st_mode & kPermissionMask) == expected;
}

bool VerifyLink(const std::string& path, const std::string& expected,
                bool verbose) {
  // readlink() silently cuts a target to the buffer; a buffer it fills to the
  // brim may hold only a prefix, so grow it until the target fits with room
  // to spare. Comparing a prefix would let a longer target pass.
  std::vector<char> buffer(64);
  ssize_t n = 0;
  for (;;) {
    n = readlink(path.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) < buffer.size()) break;
    buffer.resize(buffer.size() * 2);
  }
  if (n <= 0) {
    if (verbose) PrintLine("Unable to read link from %s\n", path.c_str());
    return false;
  }
  const std::string current(buffer.data(), static_cast<std::size_t>(n));
  if (current == expected) return true;
  if (verbose) {
    // Printed by length: an expected target may hold any byte.
    PrintLine("Current Target is %.*s\n", static_cast<int>(current.size()),
              current.data());
    PrintLine("Expected Target is %.*s\n", static_cast<int>(expected.size()),
              expected.data());
  }
  return false;
}

}  // namespace utils
}  // namespace upgrader
}  // namespace vemo
