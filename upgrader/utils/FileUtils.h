// Stateless queries and checks on single paths, and on the file system that
// holds a path. Nothing throws and nothing is remembered between calls.
//
// Contract shared by every function: the result says whether the question
// could be answered positively; an out-parameter is written only when the
// result is true and is left untouched otherwise. stat() follows symbolic
// links, so FileModificationTime, FileSize, FileExists, DirectoryExists and
// VerifyPermissions describe the object a link leads to; LinkExists and
// VerifyLink describe the link itself. Only the functions taking `verbose`
// write diagnostic lines (to stdout, flushed), and only when it is set.
#ifndef VEMO_UPGRADER_UTILS_FILEUTILS_H_
#define VEMO_UPGRADER_UTILS_FILEUTILS_H_

#include <cstdint>
#include <string>

namespace vemo {
namespace upgrader {
namespace utils {

// Flushes all file systems, then sets `freeBytes` to the bytes available to
// unprivileged users on the file system holding `path`, saturated at
// 4294967295. False (count untouched) when the file system can't be queried.
bool MountFreeSpace(std::string path, unsigned int& freeBytes);

// `blocks` * `blockSize`, or 4294967295 when the product does not fit in 32
// bits. Never overflows, whatever the inputs.
unsigned int SaturatedByteCount(std::uint64_t blocks, std::uint64_t blockSize);

// chmod() with `mode` as given (bits above 0777 included); true when it
// succeeded.
bool SetPermissions(const std::string& path, unsigned int mode);

// Modification time of `path` in whole seconds since the epoch; 0 when the
// status query fails (indistinguishable from a file dated at the epoch).
std::int64_t FileModificationTime(const std::string& path);

// True when `path` is a regular file whose size fits in 32 bits; `size` is
// then its size in bytes.
bool FileSize(const std::string& path, unsigned int& size);

// True when `path` is a regular file.
bool FileExists(const std::string& path);

// True when `path` is a directory.
bool DirectoryExists(const std::string& path);

// True when `path` itself is a symbolic link. With `verbose`, a missing path
// or an object of another kind is explained first.
bool LinkExists(const std::string& path, bool verbose);

// True when the permission bits (mode & 0777) of `path` equal `expected`.
// With `verbose`, a failed query or a mismatch is explained first.
bool VerifyPermissions(const std::string& path, unsigned int expected,
                       bool verbose);

// True when the symbolic link `path` has exactly the target text `expected`
// (whole text, any length, not resolved). With `verbose`, an unreadable link
// or a different target is explained.
bool VerifyLink(const std::string& path, const std::string& expected,
                bool verbose);

}  // namespace utils
}  // namespace upgrader
}  // namespace vemo

#endif  // VEMO_UPGRADER_UTILS_FILEUTILS_H_
