/*
 * Small helpers over system calls for files, directories, mounts, processes and processor counts.
 * They keep no state between calls, and each closes what it opened before it returns. The three
 * text readers differ in how they open the file and share one bounded read loop, and the lookups
 * of a process's tracer and parent parse what such a reader returns from /proc. Failure is told by
 * false, in some with a reason in *error, while the text readers answer with an empty string and
 * the process lookups with 0.
 */
#include "sim/SysIo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "upgradeFile/Hex.h"
#include "upgradeFile/Md5.h"

namespace vemo {
namespace sim {

using base::ScopedFd;
using base::SysError;
using base::WriteAll;

// The file must exist already, since nothing here creates it. It is not truncated either: a
// shorter text leaves the tail of the old content in place.
bool WriteToFile(const std::string& path, const std::string& text) {
  ScopedFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.valid() && WriteAll(fd.get(), text);
}

namespace {

// Gives the first `limit` bytes at most. A failed open (fd < 0) and an empty file both give an
// empty string, and a read error keeps what came before it.
std::string ReadOpened(int fd, std::size_t limit) {
  std::string text;
  if (fd < 0) return text;
  char buffer[65536];
  while (text.size() < limit) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // The loop reads whole blocks and can overshoot: with a limit of 4096, a 10000-byte file may
  // arrive in one read and is cut here.
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace

std::string ReadFile(const std::string& path, std::size_t limit) {
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return ReadOpened(fd.get(), limit);
}

std::string ReadFileAt(int dir, const std::string& path, std::size_t limit) {
  ScopedFd fd(openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC));
  return ReadOpened(fd.get(), limit);
}

std::string ReadRecord(const std::string& path, std::size_t limit) {
  // Opened without blocking, a FIFO does not hold the reader, and it is
  // then refused as every other object but a regular file.
  ScopedFd fd(
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  // The check is made on the open descriptor, so the object checked is the one read even if the
  // path is replaced meanwhile.
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::string();
  }
  return ReadOpened(fd.get(), limit);
}

bool ReadLink(const std::string& path, std::string* target) {
  char text[4096];
  ssize_t n = readlink(path.c_str(), text, sizeof(text));
  if (n < 0) return false;
  // readlink adds no terminating zero, so the length has to come from n.
  target->assign(text, static_cast<std::size_t>(n));
  return true;
}

// Names come in readdir's order, unsorted, and *names is untouched when the directory cannot be
// opened.
bool ListDirectory(const std::string& path, std::vector<std::string>* names) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> found;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 &&
        std::strcmp(entry->d_name, "..") != 0) {
      found.push_back(entry->d_name);
    }
  }
  closedir(dir);
  *names = std::move(found);
  return true;
}

bool FreeBytes(const std::string& path, std::uint64_t* free,
               std::string* error) {
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) {
    *error = SysError("statvfs " + path);
    return false;
  }
  *free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_bsize;
  return true;
}

// A final newline adds no empty line, but blank lines between others are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool HasBytes(int dir, const std::string& path, const std::string& program) {
  if (program.empty()) return false;
  ScopedFd file(openat(dir, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  // Comparing sizes first spares reading a file that cannot match.
  if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != program.size()) {
    return false;
  }
  std::string bytes(program.size(), '\0');
  std::size_t got = 0;
  return base::ReadFully(file.get(), &bytes[0], bytes.size(), &got) &&
         got == bytes.size() && bytes == program;
}

bool ParseMountInfo(const std::string& line, MountInfoLine* mount) {
  // id parent major:minor root mountpoint options [optional...] - fstype
  // source superoptions
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; in >> field;) fields.push_back(field);
  // Six fields are fixed and the optional ones vary in number, so the search for the dash starts
  // at index 6. In "41 28 0:35 / /tmp rw shared:7 - tmpfs tmpfs rw" it stops at 7, and the type is
  // field 8.
  std::size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  if (dash + 1 >= fields.size()) return false;
  mount->id = fields[0];
  mount->mountPoint = fields[4];
  mount->fstype = fields[dash + 1];
  mount->source = dash + 2 < fields.size() ? fields[dash + 2] : std::string();
  mount->options = dash + 3 < fields.size() ? fields[dash + 3] : std::string();
  return true;
}

// A file that ends before the range does is no error: the digest covers the bytes there are.
// `head` receives the first block only, at most 65536 bytes, and either output may be null.
bool RangeMd5(const std::string& path, std::uint64_t offset, std::uint64_t size,
              std::string* head, std::string* hex, std::string* error) {
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *error = SysError("open " + path);
    return false;
  }
  if (lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    *error = SysError("seek in " + path);
    return false;
  }
  upgradeFile::Md5State state;
  md5_init(&state);
  unsigned char buffer[65536];
  if (head != nullptr) head->clear();
  bool first = true;
  // A size of 100000 takes two rounds, of 65536 and 34464 bytes.
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof(buffer)));
    std::size_t got = 0;
    if (!base::ReadFully(fd.get(), buffer, want, &got)) {
      *error = SysError("read " + path);
      return false;
    }
    if (head != nullptr && first) {
      head->assign(reinterpret_cast<char*>(buffer), got);
    }
    first = false;
    if (hex == nullptr) break;  // only the head was asked for
    md5_append(&state, buffer, static_cast<int>(got));
    if (got < want) break;
    left -= got;
  }
  if (hex != nullptr) {
    unsigned char digest[16];
    md5_finish(&state, digest);
    *hex = upgradeFile::Hex(digest, sizeof(digest));
  }
  return true;
}

int TracerOf(int pid) {
  if (pid <= 0) return 0;
  for (const std::string& line : SplitLines(
           ReadFile("/proc/" + std::to_string(pid) + "/status", 1 << 16))) {
    // The label is 10 characters long, and atoi skips the blank after it. The result is 0 for an
    // untraced process as well as for one that is gone.
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10);
  }
  return 0;
}

// The second field, the name in parentheses, may hold anything: the fields
// after the last ')' are fixed.
int ParentOf(int pid) {
  if (pid <= 0) return 0;
  const std::string stat =
      ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  // For "12 (a) b) S 7 ..." the first ')' belongs to the name; searching from the end finds the
  // one that closes it.
  const std::string::size_type close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  // ") S 1234 ..."
  return std::atoi(stat.c_str() + close + 4);
}

unsigned int UsableCpus() {
  cpu_set_t set;
  // The affinity mask can allow fewer processors than are online. If it cannot be read, the online
  // count serves, and the answer is at least 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned int>(CPU_COUNT(&set));
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned int>(online) : 1;
}

// One setting for every parallel piece of work (builds, tests, the fault
// sweep, rehearse --jobs): tools/run-all-tests and ./dev read the same.
unsigned int ParallelJobs() {
  const char* jobs = std::getenv("JOBS");
  if (jobs != nullptr) {
    char* end = nullptr;
    const long value = std::strtol(jobs, &end, 10);
    // The whole value must be a number from 1 to 4096: "", "8x", "0" and "5000" are all passed
    // over in favour of the processor count.
    if (end != jobs && *end == '\0' && value > 0 && value <= 4096) {
      return static_cast<unsigned int>(value);
    }
  }
  return UsableCpus();
}

}  // namespace sim
}  // namespace vemo
