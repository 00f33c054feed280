/*
 * Builds a JSON text piece by piece in one string and hands it to a descriptor whenever enough has
 * gathered. Write fixes the order: kernel text, file systems, fstab lines, entries, and last the
 * roots and the count, which are known only after the walk. Root sorts out missing paths and
 * passes the others to Tree, which recurses through directories, has Entry append each object and
 * flushes after it. A failed read becomes an "error" member and the work goes on; a failed write
 * or an exceeded bound returns false up through the recursion.
 */
#include "upgrader/state/StateCapture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/FdIo.h"
#include "base/JsonText.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "upgradeFile/Hex.h"
#include "upgrader/RunnerTexts.h"

namespace vemo {
namespace upgrader {
namespace state {

namespace {

using base::JsonString;
using base::ScopedFd;
using base::SysError;

// Written out in pieces of about this size, so the whole manifest is never
// held at once.
constexpr std::size_t kFlushSize = 64 * 1024;
// Bounds of what is read whole: the kernel text and "/etc/fstab" are a
// few hundred bytes on a device; a link target is at most PATH_MAX.
constexpr std::size_t kKernelTextMax = 4096;
// A text that fills this bound is marked as cut by Fstab.
constexpr std::size_t kFstabMax = 64 * 1024;
// A target that fills the whole buffer counts as too long, so the longest one reported has 4095
// bytes.
constexpr std::size_t kTargetMax = 4096;

// Tells whether the bytes are valid UTF-8 from start to end, by stepping over one whole sequence
// at a time. For "/a/bad\xff" it stops at index 6 and returns false; an empty text is exact.
bool ExactAsJson(const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = base::Utf8Length(bytes, i);
    // Zero marks a byte that starts no valid sequence. Without this return the index would stay in
    // place and the loop would not end.
    if (length == 0) return false;
    i += length;
  }
  return true;
}

const char* TypeName(mode_t mode) {
  // The file type is a value within the masked bits and not a set of flags: a link's 0120000
  // contains the bit of a regular file's 0100000. So the whole masked value is compared.
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "file";
    case S_IFDIR:
      return "directory";
    case S_IFLNK:
      return "symlink";
    case S_IFIFO:
      return "fifo";
    case S_IFSOCK:
      return "socket";
    case S_IFCHR:
      return "charDevice";
    case S_IFBLK:
      return "blockDevice";
    default:
      return "unknown";
  }
}

// Only these two widths exist, so callers cast first; a plain size_t or int would be ambiguous
// between them.
std::string Number(unsigned long long value) { return std::to_string(value); }
std::string Number(long long value) { return std::to_string(value); }

// Reads at most `max` bytes of a file that is not followed when a link.
bool ReadSmallFile(const std::string& hostPath, const std::string& devicePath,
                   std::size_t max, std::string* text, std::string* error) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path turns out to be a fifo.
  // O_NOFOLLOW refuses a link only as the last part of the path.
  ScopedFd fd(base::Open(hostPath.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    *error = SysError("Couldn't open " + devicePath);
    return false;
  }
  // Sized by the bound and not by the file's status, since files below /proc report a size of
  // zero. A shorter file is no failure: `got` says how much of the buffer counts.
  std::string buffer(max, '\0');
  std::size_t got = 0;
  if (!base::ReadFully(fd.get(), &buffer[0], buffer.size(), &got)) {
    *error = SysError("Couldn't read " + devicePath);
    return false;
  }
  buffer.resize(got);
  *text = std::move(buffer);
  return true;
}

// The lines of an fstab text whose mount point is the RAM disk, as
// whitespace-separated fields.
std::vector<std::vector<std::string>> RamDiskLines(const std::string& text) {
  // Trailing slashes are dropped here and from each mount point below, so "/tmp/ramdisk/" and
  // "/tmp/ramdisk" match. The whole text is compared, which keeps "/tmp/ramdisk-not" out.
  std::string ramDisk = kRamDisk;
  while (ramDisk.size() > 1 && ramDisk.back() == '/') ramDisk.pop_back();
  std::vector<std::vector<std::string>> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its newline.
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> fields;
    std::size_t i = start;
    while (i < end) {
      while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i >= end) break;
      const std::size_t fieldStart = i;
      while (i < end && text[i] != ' ' && text[i] != '\t') ++i;
      fields.push_back(text.substr(fieldStart, i - fieldStart));
    }
    // Moved on before the `continue` below, so that a skipped line still advances the loop.
    start = end + 1;
    // A blank line has no fields, so the count is tested before the first field is read. A field
    // holds at least one character, which makes its first one readable.
    if (fields.size() < 2 || fields[0][0] == '#') continue;
    // Only this copy is trimmed; the fields keep the fstab's own spelling for the manifest.
    std::string mountPoint = fields[1];
    while (mountPoint.size() > 1 && mountPoint.back() == '/') {
      mountPoint.pop_back();
    }
    if (mountPoint == ramDisk) lines.push_back(std::move(fields));
  }
  return lines;
}

}  // namespace

StateCapture::StateCapture(std::string prefix, std::vector<std::string> roots,
                           std::size_t maxEntries)
    : prefix_(std::move(prefix)),
      roots_(std::move(roots)),
      maxEntries_(maxEntries) {}

// Appends one member without a comma before it, which is the caller's part. Bytes that are not
// valid UTF-8 get a second member with their hex text: the path "/a/bad\xff" adds
// "pathHex":"2f612f626164ff".
void StateCapture::Text(const char* key, const std::string& bytes) {
  out_ += JsonString(key);
  out_ += ':';
  out_ += JsonString(bytes);
  if (ExactAsJson(bytes)) return;
  out_ += ',';
  out_ += JsonString(std::string(key) + "Hex");
  out_ += ':';
  out_ += JsonString(upgradeFile::Hex(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

bool StateCapture::Flush(bool all, std::string* error) {
  // Unless `all` is set, text gathers until it reaches the bound: 65535 bytes wait, 65536 are
  // written.
  if (!all && out_.size() < kFlushSize) return true;
  if (!base::WriteAll(fd_, out_)) {
    *error = SysError("Couldn't write the manifest");
    return false;
  }
  out_.clear();
  return true;
}

bool StateCapture::Write(int fd, std::string* error) {
  fd_ = fd;
  // The counters and the buffer start afresh on each call, so nothing of an earlier or failed run
  // is carried over.
  found_ = 0;
  listed_ = 0;
  out_ = "{\"schemaVersion\":" + std::to_string(kManifestVersion) +
         ",\"copiesContents\":false,";
  Kernel();
  out_ += ",\"fileSystems\":[";
  FileSystem("/");
  out_ += ',';
  FileSystem(kRamDisk);
  out_ += "],";
  Fstab();
  out_ += ",\"entries\":[";
  // One flag per root, in the order of roots_. They are kept aside because the entries array is
  // still open while the roots are walked.
  std::vector<bool> present;
  for (const std::string& root : roots_) {
    // A root is present when it added at least one entry, even one that carries only an error.
    const std::size_t before = listed_;
    if (!Root(root, error)) return false;
    present.push_back(listed_ > before);
  }
  out_ += "],\"roots\":[";
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    if (i > 0) out_ += ',';
    out_ += '{';
    Text("path", roots_[i]);
    out_ += present[i] ? ",\"present\":true}" : ",\"present\":false}";
  }
  out_ +=
      "],\"entryCount\":" + Number(static_cast<unsigned long long>(listed_)) +
      "}\n";
  return Flush(true, error);
}

// The text is kept as read, with its final newline. If the read fails, "error" takes the place of
// "text".
void StateCapture::Kernel() {
  std::string text;
  std::string problem;
  out_ += "\"kernel\":{";
  if (ReadSmallFile(prefix_ + "/proc/version", "/proc/version", kKernelTextMax,
                    &text, &problem)) {
    Text("text", text);
  } else {
    Text("error", problem);
  }
  out_ += '}';
}

void StateCapture::FileSystem(const char* devicePath) {
  std::string path = devicePath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  out_ += '{';
  Text("path", path);
  struct statvfs vfs;
  if (statvfs((prefix_ + path).c_str(), &vfs) != 0) {
    out_ += ',';
    Text("error", SysError("Couldn't measure " + path));
    out_ += '}';
    return;
  }
  // f_blocks counts units of f_frsize; f_bsize stands in where that is zero. The counts are
  // widened before they are multiplied, as a 32-bit product would wrap at 4 GiB.
  const unsigned long long unit =
      vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  // Free as the runner measures it: what an unprivileged writer may still
  // take (statvfs's f_bavail).
  out_ += ",\"size\":" +
          Number(static_cast<unsigned long long>(vfs.f_blocks) * unit);
  out_ += ",\"free\":" +
          Number(static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_bsize);
  out_ +=
      ",\"blockSize\":" + Number(static_cast<unsigned long long>(vfs.f_bsize));
  out_ += '}';
}

void StateCapture::Fstab() {
  std::string text;
  std::string problem;
  out_ += "\"ramDiskFstab\":{";
  if (!ReadSmallFile(prefix_ + "/etc/fstab", "/etc/fstab", kFstabMax, &text,
                     &problem)) {
    Text("error", problem);
    out_ += '}';
    return;
  }
  out_ += "\"entries\":[";
  bool first = true;
  for (const std::vector<std::string>& fields : RamDiskLines(text)) {
    if (!first) out_ += ',';
    first = false;
    out_ += '{';
    Text("source", fields[0]);
    out_ += ',';
    Text("mountPoint", fields[1]);
    out_ += ',';
    // RamDiskLines lets through lines of two fields, so the later ones may be absent: "ram
    // /tmp/ramdisk" gives an empty type and empty options.
    Text("type", fields.size() > 2 ? fields[2] : std::string());
    out_ += ',';
    Text("options", fields.size() > 3 ? fields[3] : std::string());
    out_ += '}';
  }
  out_ += ']';
  // A text that fills the bound may go on in the file, and its last line may be incomplete. A file
  // of exactly 65536 bytes is marked too.
  if (text.size() == kFstabMax) out_ += ",\"cut\":true";
  out_ += '}';
}

bool StateCapture::Root(const std::string& devicePath, std::string* error) {
  struct stat status;
  // Only ENOENT makes a root absent. Another failure, such as a path below a regular file, goes on
  // to Tree, which lists it with its error.
  if (lstat((prefix_ + devicePath).c_str(), &status) != 0 && errno == ENOENT) {
    return true;
  }
  // The root is itself a counted name. With a bound of 9 the ninth name passes and the tenth stops
  // the capture.
  if (++found_ > maxEntries_) {
    *error = "more than " + std::to_string(maxEntries_) +
             " entries below the captured paths: stopped";
    return false;
  }
  return Tree(devicePath, error);
}

// Appends one entry. A null status leaves just the path and the problem.
void StateCapture::Entry(const std::string& devicePath,
                         const struct stat* status,
                         const std::string& problem) {
  // All roots share one array, so the comma depends on the entries listed so far and not on the
  // place within a directory.
  if (listed_ > 0) out_ += ',';
  ++listed_;
  out_ += '{';
  Text("path", devicePath);
  if (status != nullptr) {
    out_ += ",\"type\":";
    out_ += JsonString(TypeName(status->st_mode));
    out_ += ",\"size\":" + Number(static_cast<long long>(status->st_size));
    // The mask keeps the setuid, setgid and sticky bits beside the permissions. The number is
    // written in decimal, so 04640 appears as 2464.
    out_ += ",\"mode\":" +
            Number(static_cast<unsigned long long>(status->st_mode & 07777));
    out_ +=
        ",\"uid\":" + Number(static_cast<unsigned long long>(status->st_uid));
    out_ +=
        ",\"gid\":" + Number(static_cast<unsigned long long>(status->st_gid));
    out_ += ",\"nlink\":" +
            Number(static_cast<unsigned long long>(status->st_nlink));
    // What tells the names of one file apart from equal files, so that a
    // rebuilt device holds one file, not several, and the same free space.
    if (status->st_nlink > 1 && !S_ISDIR(status->st_mode)) {
      out_ += ",\"device\":" +
              Number(static_cast<unsigned long long>(status->st_dev));
      out_ += ",\"inode\":" +
              Number(static_cast<unsigned long long>(status->st_ino));
    }
    out_ +=
        ",\"mtime\":" + Number(static_cast<long long>(status->st_mtim.tv_sec));
    out_ += ",\"mtimeNsec\":" +
            Number(static_cast<long long>(status->st_mtim.tv_nsec));
  }
  if (status != nullptr && S_ISLNK(status->st_mode)) {
    std::string target(kTargetMax, '\0');
    const ssize_t length =
        readlink((prefix_ + devicePath).c_str(), &target[0], target.size());
    // readlink cuts a long target without saying so and adds no terminator. Only a result shorter
    // than the buffer is known to be complete.
    if (length >= 0 && static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      out_ += ',';
      Text("target", target);
    } else if (length >= 0) {
      out_ += ',';
      Text("error", "The target of " + devicePath + " is longer than " +
                        std::to_string(kTargetMax - 1) + " bytes");
    } else if (problem.empty()) {
      out_ += ',';
      Text("error", SysError("Couldn't read the link " + devicePath));
    }
  }
  // Tree passes a problem only for a missing status or for a directory, so this never adds a
  // second "error" to a link.
  if (!problem.empty()) {
    out_ += ',';
    Text("error", problem);
  }
  out_ += '}';
}

// Lists one path and, for a directory, all below it. The caller has already counted this name
// against the bound.
bool StateCapture::Tree(const std::string& devicePath, std::string* error) {
  const std::string hostPath = prefix_ + devicePath;
  struct stat status;
  // This also covers a name that vanished between the listing of its directory and this visit.
  if (lstat(hostPath.c_str(), &status) != 0) {
    Entry(devicePath, nullptr,
          SysError("Couldn't read the status of " + devicePath));
    return Flush(false, error);
  }
  if (!S_ISDIR(status.st_mode)) {
    Entry(devicePath, &status, std::string());
    return Flush(false, error);
  }
  // The names first, the descriptor closed before the first one is
  // visited, so a deep tree holds one descriptor at a time.
  std::vector<std::string> names;
  std::string problem;
  {
    // If the directory was replaced by a link after the lstat, O_NOFOLLOW makes this open fail
    // instead of leading out of the tree.
    ScopedFd fd(base::Open(hostPath.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* dir = fd.valid() ? fdopendir(fd.get()) : nullptr;
    if (!fd.valid()) {
      problem = SysError("Couldn't open " + devicePath);
    } else if (dir == nullptr) {
      problem = SysError("Couldn't list " + devicePath);
    } else {
      // From here the DIR owns the descriptor and closedir closes it; without the release it would
      // be closed twice.
      fd.release();
      for (;;) {
        // readdir returns null both at the end and on failure. Only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
          if (errno != 0) problem = SysError("Couldn't list " + devicePath);
          break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 ||
            std::strcmp(entry->d_name, "..") == 0) {
          continue;
        }
        // Names are counted as they are found, before they are visited, so one huge directory
        // cannot grow the list past the bound.
        if (++found_ > maxEntries_) {
          closedir(dir);
          *error = "more than " + std::to_string(maxEntries_) +
                   " entries below the captured paths: stopped";
          return false;
        }
        names.push_back(entry->d_name);
      }
      closedir(dir);
    }
  }
  // The directory comes before its children and carries any listing problem. Names read before
  // such a failure are still visited.
  Entry(devicePath, &status, problem);
  if (!Flush(false, error)) return false;
  // readdir promises no order. std::string compares its characters as unsigned bytes, which gives
  // the manifest its byte order.
  std::sort(names.begin(), names.end());
  // For "/" the parent is empty, so that a child becomes "/etc" and not "//etc".
  const std::string parent = devicePath == "/" ? std::string() : devicePath;
  for (const std::string& name : names) {
    if (!Tree(parent + "/" + name, error)) return false;
  }
  return true;
}

}  // namespace state
}  // namespace upgrader
}  // namespace vemo
