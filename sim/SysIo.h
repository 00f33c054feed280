// Small file helpers shared by the simulator's parts.
#ifndef VEMO_SIM_SYSIO_H_
#define VEMO_SIM_SYSIO_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vemo {
namespace sim {

// Writes `text` to the existing file `path` (no create, no truncate).
bool WriteToFile(const std::string& path, const std::string& text);

// Up to `limit` bytes of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path, std::size_t limit);

// Likewise for `path` relative to the open directory `dir`.
std::string ReadFileAt(int dir, const std::string& path, std::size_t limit);

// Up to `limit` bytes of a record that a program of the device wrote:
// empty unless `path` is a regular file, a symbolic link not followed and
// a FIFO not waited on.
std::string ReadRecord(const std::string& path, std::size_t limit);

// Sets *target to the target text of the symbolic link `path` (its first
// 4096 bytes). False, *target untouched and errno set by readlink, when the
// link cannot be read.
bool ReadLink(const std::string& path, std::string* target);

// Sets *names to the entry names of the directory `path` in the order
// readdir returns them, "." and ".." left out. False, *names untouched and
// errno set by opendir, when the directory cannot be opened.
bool ListDirectory(const std::string& path, std::vector<std::string>* names);

// Sets *free to the bytes a writer other than root can still use on the
// file system that holds `path`. False, *free untouched and *error set when
// statvfs fails.
bool FreeBytes(const std::string& path, std::uint64_t* free,
               std::string* error);

// Whether the file at `path` (relative to the open directory `dir`, or
// absolute) is a regular file holding exactly the bytes `program`: for
// "PID/exe" below a /proc, whether that process runs the program, under
// whatever name or path, deleted or not.
bool HasBytes(int dir, const std::string& path, const std::string& program);

// The pid of the process that traces the process `pid` of this process's
// pid namespace, from its /proc status; 0 for none, or when it cannot be
// read.
int TracerOf(int pid);

// The parent of the process `pid` of this process's pid namespace, from
// its /proc stat line; 0 when it cannot be read.
int ParentOf(int pid);

// One line of a /proc/PID/mountinfo: the mount's id and its mount point (as
// the reader's root sees it), and after the "-" the file system's type,
// source and own options.
struct MountInfoLine {
  std::string id;
  std::string mountPoint;
  std::string fstype;
  std::string source;
  std::string options;
};

// Splits `line` into *mount; false when it is not of that form.
bool ParseMountInfo(const std::string& line, MountInfoLine* mount);

// RangeMd5's size for "up to the end of the file".
constexpr std::uint64_t kToTheEnd = ~std::uint64_t{0};

// Reads `size` bytes of the file at `path` from `offset` (up to its end
// for kToTheEnd): their MD5, in lower-case hex, in *hex, and their first
// bytes (up to 64 KiB) in *head, each when given. False with *error when
// the file cannot be read.
bool RangeMd5(const std::string& path, std::uint64_t offset, std::uint64_t size,
              std::string* head, std::string* hex, std::string* error);

// The lines of `text`, without their end-of-line characters.
std::vector<std::string> SplitLines(const std::string& text);

// The CPUs this process may run on: its affinity mask (taskset narrows
// it), at least 1.
unsigned int UsableCpus();

// How many things at once the project's parallel work runs: $JOBS when it
// is a positive number, else UsableCpus().
unsigned int ParallelJobs();

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_SYSIO_H_
