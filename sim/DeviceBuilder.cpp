#include "sim/DeviceBuilder.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "sim/DevicePaths.h"
#include "sim/ElfProgram.h"
#include "sim/IdMaps.h"
#include "sim/RootImage.h"
#include "sim/SysIo.h"

namespace vemo {
namespace sim {

using base::ScopedFd;
using base::SysError;
using base::WriteAll;

namespace {

// The device's own tools are busybox applets. "sh" is left out on purpose:
// busybox's shell runs its built-in watchdog applet instead of the device's
// watchdog command, so /bin/sh is dash. "watchdog" is left out for the same
// reason; the recording stand-in is /usr/sbin/watchdog.
const char* const kApplets[] = {
    "[",        "basename", "cat",     "chmod", "cmp",   "cp",     "cut",
    "date",     "df",       "dirname", "du",    "echo",  "env",    "false",
    "find",     "grep",     "gunzip",  "gzip",  "head",  "id",     "ln",
    "ls",       "md5sum",   "mkdir",   "mount", "mv",    "printf", "ps",
    "readlink", "rm",       "rmdir",   "sed",   "sleep", "sort",   "stat",
    "sync",     "tail",     "test",    "touch", "tr",    "true",   "umount",
    "uname",    "uniq",     "wc",      "xargs", "zcat",
};

// Directories every device has; the scenario plants the rest.
const char* const kDeviceDirs[] = {
    "/bin",       "/sbin", "/etc",     "/dev",      "/proc",
    "/lib",       "/usr",  "/usr/bin", "/usr/sbin", "/usr/lib",
    "/usr/share", "/var",  "/var/log", "/home",     "/opt",
};

// Host libraries the dynamically linked tools need, bound at the same path.
// The directories themselves are bound, never their parents: the device's
// /usr/lib and /lib must stay its own, because the cleanup deletes there.
const char* const kLibraryCandidates[] = {
    "/lib/x86_64-linux-gnu",  "/lib64/ld-linux-x86-64.so.2",
    "/lib/aarch64-linux-gnu", "/lib/ld-linux-aarch64.so.1",
    "/lib/i386-linux-gnu",    "/lib/ld-linux.so.2",
};

constexpr std::uint64_t kPageSize = 4096;

// The stand-ins' records are a few short lines.
constexpr std::uint64_t kRecordDirSize = 1u << 20;

bool MakeDir(const std::string& path, unsigned int mode, std::string* error) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    *error = SysError("mkdir " + path);
    return false;
  }
  // mkdir applies the umask; the device's modes are meant literally.
  if (chmod(path.c_str(), mode) != 0) {
    *error = SysError("chmod " + path);
    return false;
  }
  return true;
}

// Creates the missing parents of `path` (a host path below `root`).
bool MakeParents(const std::string& root, const std::string& devicePath,
                 std::string* error) {
  std::string::size_type slash = 0;
  while ((slash = devicePath.find('/', slash + 1)) != std::string::npos) {
    std::string dir = root + devicePath.substr(0, slash);
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0) continue;
    if (!MakeDir(dir, 0755, error)) return false;
  }
  return true;
}

// Writes `contents`, or `zeros` zero bytes when contents is empty, to a new
// file with `mode`.
bool WriteNewFile(const std::string& path, const std::string& contents,
                  std::uint64_t zeros, unsigned int mode, std::string* error) {
  ScopedFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) {
    *error = SysError("create " + path);
    return false;
  }
  bool ok = WriteAll(fd.get(), contents.data(), contents.size());
  static const char kZeros[65536] = {};
  while (ok && zeros > 0) {
    std::size_t n = zeros < sizeof(kZeros) ? static_cast<std::size_t>(zeros)
                                           : sizeof(kZeros);
    ok = WriteAll(fd.get(), kZeros, n);
    zeros -= n;
  }
  if (!ok) {
    *error = SysError("write " + path);
    return false;
  }
  if (fchmod(fd.get(), mode) != 0) {
    *error = SysError("chmod " + path);
    return false;
  }
  return true;
}

// sendfile copies inside the kernel, from the host's page cache straight to
// the device's tmpfs; where it is refused (an old kernel, an odd source),
// the bytes go through a buffer instead.
// `opened` is a descriptor of `from` already open, or -1.
bool CopyFile(const std::string& from, int opened, const std::string& to,
              unsigned int mode, std::string* error) {
  ScopedFd in;
  if (opened < 0) {
    in.reset(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) {
      *error = SysError("open " + from);
      return false;
    }
  } else {
    // The copy shares its offset with `opened`, which an earlier copy of
    // the same source moved.
    in.reset(fcntl(opened, F_DUPFD_CLOEXEC, 0));
    if (!in.valid()) {
      *error = SysError("duplicate the descriptor of " + from);
      return false;
    }
    if (lseek(in.get(), 0, SEEK_SET) < 0) {
      *error = SysError("seek to the start of " + from);
      return false;
    }
  }
  ScopedFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!out.valid()) {
    *error = SysError("create " + to);
    return false;
  }
  bool kernelCopy = true;
  for (;;) {
    if (kernelCopy) {
      const ssize_t n = sendfile(out.get(), in.get(), nullptr, 1 << 30);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EINVAL && errno != ENOSYS) {
        *error = SysError("copy " + from + " to " + to);
        return false;
      }
      kernelCopy = false;
    }
    char buffer[65536];
    std::size_t got = 0;
    if (!base::ReadFully(in.get(), buffer, sizeof(buffer), &got)) {
      *error = SysError("read " + from);
      return false;
    }
    if (!WriteAll(out.get(), buffer, got)) {
      *error = SysError("write " + to);
      return false;
    }
    if (got < sizeof(buffer)) break;
  }
  if (fchmod(out.get(), mode) != 0) {
    *error = SysError("chmod " + to);
    return false;
  }
  return true;
}

// Mount flags a bind of `source` must keep when it is remounted: in a user
// namespace the kernel refuses to drop flags that the host's mount has.
unsigned long LockedFlags(const std::string& source) {
  struct statvfs vfs;
  if (statvfs(source.c_str(), &vfs) != 0) return 0;
  unsigned long flags = 0;
  if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (vfs.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (vfs.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (vfs.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  return flags;
}

// Binds `source` (a host path) at `target`, creating an empty file or
// directory there to mount on. A bound file costs no space on "/".
bool Bind(const std::string& source, const std::string& target, bool readOnly,
          std::string* error) {
  struct stat st;
  if (stat(source.c_str(), &st) != 0) {
    *error = SysError("stat " + source);
    return false;
  }
  struct stat existing;
  if (lstat(target.c_str(), &existing) != 0) {
    if (S_ISDIR(st.st_mode)) {
      if (!MakeDir(target, 0755, error)) return false;
    } else if (!WriteNewFile(target, std::string(), 0, 0644, error)) {
      return false;
    }
  }
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC,
            nullptr) != 0) {
    *error = SysError("bind " + source + " at " + target);
    return false;
  }
  if (readOnly && mount(nullptr, target.c_str(), nullptr,
                        MS_BIND | MS_REMOUNT | MS_RDONLY | LockedFlags(source),
                        nullptr) != 0) {
    *error = SysError("remount read-only " + target);
    return false;
  }
  return true;
}

bool MountTmpfs(const std::string& target, std::uint64_t size,
                unsigned int mode, std::string* error) {
  char modeText[16];
  std::snprintf(modeText, sizeof(modeText), "%o", mode);
  std::string options = "size=" + std::to_string(size) + ",mode=" + modeText;
  if (mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    *error = SysError("mount tmpfs (" + options + ") at " + target);
    return false;
  }
  return true;
}

bool Plant(const PlantedFile& file, const HostTools& tools,
           const std::string& root, std::string* error) {
  if (file.path.empty() || file.path[0] != '/') {
    *error = "planted path is not absolute: \"" + file.path + "\"";
    return false;
  }
  if (!MakeParents(root, file.path, error)) return false;
  const std::string path = root + file.path;
  // A planted object replaces what the device tree already has there; a
  // directory planted over a directory only takes the planted mode and
  // owner (MakeDir keeps a directory that is there).
  struct stat existing;
  if (lstat(path.c_str(), &existing) == 0 &&
      !(file.kind == PlantedFile::Kind::kDirectory &&
        S_ISDIR(existing.st_mode))) {
    if (S_ISDIR(existing.st_mode) || unlink(path.c_str()) != 0) {
      *error = "cannot plant " + file.path + ": something is already there";
      return false;
    }
  }
  switch (file.kind) {
    case PlantedFile::Kind::kFile:
      if (!file.source.empty()) {
        auto opened = tools.sources.find(file.source);
        if (!CopyFile(file.source,
                      opened == tools.sources.end() ? -1 : opened->second.get(),
                      path, file.mode, error)) {
          return false;
        }
      } else if (!WriteNewFile(path, file.contents,
                               file.contents.empty() ? file.size : 0, file.mode,
                               error)) {
        return false;
      }
      break;
    case PlantedFile::Kind::kDirectory:
      if (!MakeDir(path, file.mode, error)) return false;
      break;
    case PlantedFile::Kind::kSymlink:
      if (symlink(file.target.c_str(), path.c_str()) != 0) {
        *error = SysError("symlink " + path);
        return false;
      }
      break;
    case PlantedFile::Kind::kFifo:
      if (mkfifo(path.c_str(), file.mode) != 0 ||
          chmod(path.c_str(), file.mode) != 0) {
        *error = SysError("mkfifo " + path);
        return false;
      }
      break;
    case PlantedFile::Kind::kHardLink:
      if (link((root + file.target).c_str(), path.c_str()) != 0) {
        *error = SysError("link " + file.target + " as " + path);
        return false;
      }
      break;
  }
  if ((file.uid != 0 || file.gid != 0) &&
      lchown(path.c_str(), file.uid, file.gid) != 0) {
    *error = SysError("chown " + file.path + " to " + std::to_string(file.uid) +
                      ":" + std::to_string(file.gid) +
                      " (only mapped ids can own device files)");
    return false;
  }
  return true;
}

bool SetTimes(const PlantedFile& file, const std::string& root,
              std::string* error) {
  if (!file.mtime) return true;
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(*file.mtime);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (utimensat(AT_FDCWD, (root + file.path).c_str(), times,
                AT_SYMLINK_NOFOLLOW) != 0) {
    *error = SysError("set time of " + file.path);
    return false;
  }
  return true;
}

bool IsExecutable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

// One program of the device: its name in the store and its host path.
struct Program {
  const char* name;
  const std::string* path;
};

std::vector<Program> StoreContents(const HostTools& tools) {
  return {{"busybox", &tools.busybox},
          {"sh", &tools.shell},
          {"pkill", &tools.pkill},
          {"watchdog", &tools.watchdog},
          {"service-manager", &tools.serviceManager},
          {"feeder", &tools.feeder},
          {"upgrader", &tools.upgrader},
          {"emulator", &tools.arm.path}};
}

// Whether the store holds a copy of `program`: the emulator only when the
// upgrader runs under it (other ARM programs reach it through binfmt_misc,
// which holds it open).
bool Stored(const HostTools& tools, const Program& program) {
  return !program.path->empty() &&
         (program.path != &tools.arm.path || tools.upgraderIsArm);
}

}  // namespace

std::string StoredProgram(const std::string& storeDir, const char* name) {
  return storeDir + "/" + name;
}

bool FindHostTools(const std::string& programDir, const std::string& upgrader,
                   bool needUpgrader, HostTools* tools, std::string* error) {
  if (programDir.empty()) {
    *error = "no program directory to take the stand-ins from";
    return false;
  }
  const std::string& dir = programDir;
  HostTools found;
  found.busybox = "/bin/busybox";
  found.shell = "/bin/dash";
  found.pkill = "/usr/bin/pkill";
  found.watchdog = dir + "/sim-watchdog";
  found.serviceManager = dir + "/sim-service-manager";
  found.feeder = dir + "/sim-feeder";
  if (needUpgrader)
    found.upgrader = upgrader.empty() ? dir + "/upgrader" : upgrader;
  struct Need {
    const std::string* path;
    const char* what;
  };
  const Need needs[] = {
      {&found.busybox, "busybox (Debian package busybox-static)"},
      {&found.shell, "dash (Debian package dash)"},
      {&found.pkill, "pkill (Debian package procps)"},
      {&found.watchdog, "the watchdog stand-in (target sim-watchdog)"},
      {&found.serviceManager,
       "the service manager stand-in (target sim-service-manager)"},
      {&found.feeder, "the feeder stand-in (target sim-feeder)"},
      {&found.upgrader, "the upgrader (target upgrader)"},
  };
  for (const Need& need : needs) {
    if (need.path->empty()) continue;
    if (!IsExecutable(*need.path)) {
      *error = std::string("missing ") + need.what + ": " + *need.path;
      return false;
    }
  }
  FindArmEmulator(dir, &found.arm);
  if (!found.upgrader.empty()) {
    ElfProgram program;
    if (!ReadElfProgram(found.upgrader, &program, error)) return false;
    found.upgraderIsArm = program.arm32;
    if (program.arm32 && found.arm.path.empty()) {
      *error = "missing the emulator (" + dir +
               "/qemu-arm, built with the project, or Debian's "
               "qemu-arm-static of package qemu-user-static) to run the "
               "32-bit ARM upgrader " +
               found.upgrader;
      return false;
    }
  }
  for (const char* library : kLibraryCandidates) {
    if (access(library, F_OK) == 0) found.libraries.push_back(library);
  }
  if (found.libraries.empty()) {
    *error = "no host library directory found to bind into the device";
    return false;
  }
  found.mappedIds = geteuid() == 0 ? kMappedIds : 1;
  *tools = std::move(found);
  return true;
}

bool OpenSources(const Scenario& scenario, HostTools* tools,
                 std::string* error) {
  // Each source once: the programs first, then in the order of the plant.
  std::vector<std::string> needed;
  std::set<std::string> seen;
  for (const Program& program : StoreContents(*tools)) {
    const std::string& path = *program.path;
    if (!path.empty() && tools->sources.count(path) == 0 &&
        seen.insert(path).second) {
      needed.push_back(path);
    }
  }
  if (!scenario.rootImage.empty() && seen.insert(scenario.rootImage).second) {
    needed.push_back(scenario.rootImage);
  }
  const std::size_t programs = needed.size();
  for (const PlantedFile& file : scenario.files) {
    if (file.kind == PlantedFile::Kind::kFile && !file.source.empty() &&
        tools->sources.count(file.source) == 0 &&
        seen.insert(file.source).second) {
      needed.push_back(file.source);
    }
  }
  if (needed.empty()) return true;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    *error = SysError("read the limit on open files");
    return false;
  }
  if (!tools->openFileLimit && limit.rlim_cur < limit.rlim_max) {
    const rlimit raised = {limit.rlim_max, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      *error = SysError("raise the limit on open files to " +
                        std::to_string(limit.rlim_max));
      return false;
    }
    tools->openFileLimit = limit;
  }
  for (const std::string& source : needed) {
    ScopedFd fd(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      const int why = errno;
      std::string what = "open " + source;
      if (why == EMFILE || why == ENFILE) {
        what += " (the plant needs " +
                std::to_string(needed.size() - programs) +
                " host files open at once, beside the device's " +
                std::to_string(programs) +
                " programs; the limit on open files is " +
                std::to_string(limit.rlim_max) + ")";
      }
      *error = SysError(what, why);
      return false;
    }
    tools->sources[source] = std::move(fd);
  }
  return true;
}

bool CloseSources(HostTools* tools, std::string* error) {
  tools->sources.clear();
  if (!tools->openFileLimit) return true;
  if (setrlimit(RLIMIT_NOFILE, &*tools->openFileLimit) != 0) {
    *error = SysError("put the limit on open files back to " +
                      std::to_string(tools->openFileLimit->rlim_cur));
    return false;
  }
  tools->openFileLimit.reset();
  return true;
}

std::vector<std::string> SimulatorPaths(const HostTools& tools) {
  std::vector<std::string> paths = {"/proc", "/dev", paths::kRecordDir,
                                    paths::kFillFile};
  for (const std::string& library : tools.libraries) paths.push_back(library);
  if (tools.upgraderIsArm) paths.push_back(paths::kEmulator);
  paths.push_back(paths::kBinfmt);
  return paths;
}

namespace {

// How a path of the simulator's is claimed in a root image's tree.
enum class Claim {
  kFolder,  // a folder, made when missing
  kPlace,   // whatever the image has there goes, but for a folder
};

// Makes `devicePath` safe for the path-string calls that build the rest of
// the device: every folder on the way is a real one of the tree, reached
// with O_NOFOLLOW (made when missing), so that no link of the image's
// leads a host path out of it; the object at the end is then as `claim`
// says.
bool ClaimPath(int rootFd, const std::string& devicePath, Claim claim,
               std::string* error) {
  std::vector<std::string> parts;
  std::string::size_type start = 1;
  while (start < devicePath.size()) {
    std::string::size_type slash = devicePath.find('/', start);
    if (slash == std::string::npos) slash = devicePath.size();
    if (slash > start) parts.push_back(devicePath.substr(start, slash - start));
    start = slash + 1;
  }
  ScopedFd dir(fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) {
    *error = SysError("duplicate the descriptor of the device's \"/\"");
    return false;
  }
  std::string reached;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    reached += "/" + parts[i];
    const bool last = i + 1 == parts.size();
    const char* part = parts[i].c_str();
    struct stat st;
    const bool there = fstatat(dir.get(), part, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (last && claim == Claim::kPlace) {
      if (there && !S_ISDIR(st.st_mode) && unlinkat(dir.get(), part, 0) != 0) {
        *error = SysError("clear " + reached + " of the root image");
        return false;
      }
      return true;
    }
    if (!there && mkdirat(dir.get(), part, 0755) != 0) {
      *error = SysError("make " + reached + " in the root image");
      return false;
    }
    const int next = openat(dir.get(), part,
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      *error = (errno == ELOOP || errno == ENOTDIR)
                   ? "the root image's " + reached +
                         " is not a folder (a link, say), and the simulator "
                         "needs " +
                         devicePath + " as its own"
                   : SysError("open " + reached + " of the root image");
      return false;
    }
    dir.reset(next);
  }
  return true;
}

// The root image laid out at `root`, then every path the simulator makes,
// binds or writes by its path claimed in it.
bool LayOutImage(const Scenario& scenario, const HostTools& tools,
                 const std::string& root, std::string* error) {
  const auto image = tools.sources.find(scenario.rootImage);
  if (image == tools.sources.end()) {
    *error = "the root image " + scenario.rootImage +
             " was not opened before the device was built";
    return false;
  }
  ScopedFd rootFd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) {
    *error = SysError("open the device's \"/\" at " + root);
    return false;
  }
  RootImageSummary summary;
  if (!ExtractRootImage(image->second.get(), scenario.rootImage, rootFd.get(),
                        RootImageLimits::ForRoot(scenario.rootSize),
                        tools.mappedIds, &summary, error)) {
    return false;
  }
  const char* const folders[] = {"/proc", "/dev",         "/etc",
                                 "/tmp",  paths::kBinfmt, paths::kRecordDir};
  for (const char* folder : folders) {
    if (!ClaimPath(rootFd.get(), folder, Claim::kFolder, error)) return false;
  }
  std::vector<std::string> places = {
      paths::kUpgrader, paths::kWatchdog, paths::kServiceManager,
      "/dev/null",      "/dev/zero",      "/dev/log",
      paths::kFillFile, paths::kEmulator, "/tmp/ramdisk"};
  for (const std::string& library : tools.libraries) places.push_back(library);
  const std::string feeder = scenario.FeederPath();
  if (!feeder.empty() && feeder[0] == '/') places.push_back(feeder);
  for (const PlantedFile& file : scenario.files) {
    if (!file.path.empty() && file.path[0] == '/') places.push_back(file.path);
  }
  for (const std::string& place : places) {
    if (!ClaimPath(rootFd.get(), place, Claim::kPlace, error)) return false;
  }
  return true;
}

// "/" as a tmpfs of the scenario's size, with the device's directories, or
// with its root image.
bool MakeTree(const Scenario& scenario, const HostTools& tools,
              const std::string& root, std::string* error) {
  if (!MountTmpfs(root, scenario.rootSize, 0755, error)) return false;
  if (!scenario.rootImage.empty()) {
    // The image's own folders keep their modes, /tmp's too.
    if (!LayOutImage(scenario, tools, root, error)) return false;
  } else {
    for (const char* dir : kDeviceDirs) {
      if (!MakeDir(root + dir, 0755, error)) return false;
    }
    if (!MakeDir(root + "/tmp", 01777, error)) return false;
  }
  return scenario.tmpSize == 0 ||
         MountTmpfs(root + "/tmp", scenario.tmpSize, 01777, error);
}

// Copies the device's programs from the caller's descriptors into a tmpfs
// of their own at `storeDir`. Binding the caller's files themselves would
// hand them to device root: a bind made in the device's own user namespace
// is not locked, so its read-only flag can be cleared from inside, and for
// a caller who is not root, device root is the files' owner. Copied, what
// runs is the bytes the caller opened, wherever they lie (a 0700 home
// included), and nothing the device does reaches back to them.
bool StorePrograms(const HostTools& tools, const std::string& storeDir,
                   std::string* error) {
  std::uint64_t size = 0;
  for (const Program& program : StoreContents(tools)) {
    if (!Stored(tools, program)) continue;
    auto opened = tools.sources.find(*program.path);
    struct stat st;
    if (opened == tools.sources.end() ||
        fstat(opened->second.get(), &st) != 0) {
      *error = "the program " + *program.path +
               " was not opened before the device was built";
      return false;
    }
    size += (static_cast<std::uint64_t>(st.st_size) + kPageSize - 1) /
                kPageSize * kPageSize +
            kPageSize;
  }
  if (!MakeDir(storeDir, 0755, error) ||
      !MountTmpfs(storeDir, size + (1u << 20), 0755, error)) {
    return false;
  }
  for (const Program& program : StoreContents(tools)) {
    if (!Stored(tools, program)) continue;
    if (!CopyFile(*program.path, tools.sources.at(*program.path).get(),
                  StoredProgram(storeDir, program.name), 0755, error)) {
      return false;
    }
  }
  return true;
}

// The programs the device runs and the host's libraries, read-only, and
// the record directory, writable. A root image brings the device's own
// tools, so the host's are left out.
bool BindHostFiles(const Scenario& scenario, const HostTools& tools,
                   const std::string& root, const std::string& recordDir,
                   const std::string& storeDir, std::string* error) {
  auto stored = [&storeDir](const char* name) {
    return StoredProgram(storeDir, name);
  };
  for (const std::string& library : tools.libraries) {
    if (!MakeParents(root, library, error) ||
        !Bind(library, root + library, true, error)) {
      return false;
    }
  }
  const bool ownTools = scenario.rootImage.empty();
  if (ownTools &&
      !Bind(stored("busybox"), root + "/bin/busybox", true, error)) {
    return false;
  }
  for (const char* applet : kApplets) {
    if (ownTools &&
        symlink("busybox", (root + "/bin/" + applet).c_str()) != 0) {
      *error = SysError(std::string("link applet ") + applet);
      return false;
    }
  }
  if (ownTools &&
      (!Bind(stored("sh"), root + "/bin/sh", true, error) ||
       !Bind(stored("pkill"), root + "/usr/bin/pkill", true, error))) {
    return false;
  }
  if (!Bind(stored("watchdog"), root + paths::kWatchdog, true, error) ||
      !Bind(stored("service-manager"), root + paths::kServiceManager, true,
            error)) {
    return false;
  }
  if (!tools.upgrader.empty() &&
      !Bind(stored("upgrader"), root + paths::kUpgrader, true, error)) {
    return false;
  }
  if (tools.upgraderIsArm &&
      !Bind(stored("emulator"), root + paths::kEmulator, true, error)) {
    return false;
  }
  if (!MakeDir(root + paths::kBinfmt, 0755, error)) return false;
  if (!Bind("/dev/null", root + "/dev/null", false, error) ||
      !Bind("/dev/zero", root + "/dev/zero", false, error)) {
    return false;
  }
  // The records live in memory of a fixed size, never on the host's disk,
  // whatever the device writes there. The trace is a FIFO that the
  // supervisor reads with its own cap.
  if (!MountTmpfs(recordDir, kRecordDirSize, 0755, error)) return false;
  const std::string trace = paths::RecordPath(recordDir, paths::kSyscallRecord);
  if (mkfifo(trace.c_str(), 0644) != 0) {
    *error = SysError("mkfifo " + trace);
    return false;
  }
  return Bind(recordDir, root + paths::kRecordDir, false, error);
}

bool MakeRamDisk(const Scenario& scenario, const std::string& root,
                 std::string* error) {
  // The run remounts the RAM disk by its mount point alone, so the mount
  // reads the rest from here. A root image's own fstab is the device's.
  struct stat st;
  if ((scenario.rootImage.empty() ||
       lstat((root + "/etc/fstab").c_str(), &st) != 0) &&
      !WriteNewFile(root + "/etc/fstab",
                    "tmpfs /tmp/ramdisk/ tmpfs defaults 0 0\n", 0, 0644,
                    error)) {
    return false;
  }
  if (scenario.ramDisk == Scenario::RamDisk::kMissing) return true;
  if (!MakeDir(root + "/tmp/ramdisk", 0755, error)) return false;
  return scenario.ramDisk != Scenario::RamDisk::kTmpfs ||
         MountTmpfs(root + "/tmp/ramdisk", scenario.ramDiskSize, 0755, error);
}

bool InstallFeeder(const Scenario& scenario, const std::string& storeDir,
                   const std::string& root, std::string* error) {
  const std::string feederPath = scenario.FeederPath();
  if (feederPath.empty() || scenario.feeder == Scenario::Feeder::kMissing) {
    return true;
  }
  if (feederPath[0] != '/') {
    *error = "feeder path is not absolute: \"" + feederPath + "\"";
    return false;
  }
  unsigned int mode =
      scenario.feeder == Scenario::Feeder::kInstalled ? 0755 : 0644;
  return MakeParents(root, feederPath, error) &&
         CopyFile(StoredProgram(storeDir, "feeder"), -1, root + feederPath,
                  mode, error);
}

bool PlantFiles(const Scenario& scenario, const HostTools& tools,
                const std::string& root, std::string* error) {
  for (const PlantedFile& file : scenario.files) {
    if (!Plant(file, tools, root, error)) return false;
  }
  // Times last and deepest first, so that planting a directory's entries
  // does not move the directory's own time again.
  for (auto it = scenario.files.rbegin(); it != scenario.files.rend(); ++it) {
    if (!SetTimes(*it, root, error)) return false;
  }
  for (const PlantedFile& file : scenario.files) {
    if (file.readOnlyBind &&
        !Bind(root + file.path, root + file.path, true, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool BuildDevice(const Scenario& scenario, const HostTools& tools,
                 const std::string& root, const std::string& recordDir,
                 const std::string& storeDir, std::string* error) {
  return StorePrograms(tools, storeDir, error) &&
         MakeTree(scenario, tools, root, error) &&
         BindHostFiles(scenario, tools, root, recordDir, storeDir, error) &&
         MakeRamDisk(scenario, root, error) &&
         InstallFeeder(scenario, storeDir, root, error) &&
         PlantFiles(scenario, tools, root, error);
}

bool FillRoot(const Scenario& scenario, const std::string& root,
              std::string* error) {
  if (!scenario.freeBytes) return true;
  const std::uint64_t wanted = *scenario.freeBytes;
  if (wanted % kPageSize != 0) {
    *error = "free space on \"/\" must be a multiple of " +
             std::to_string(kPageSize) + " bytes, not " +
             std::to_string(wanted);
    return false;
  }
  std::uint64_t free = 0;
  if (!FreeBytes(root, &free, error)) return false;
  if (wanted > free) {
    *error = "cannot leave " + std::to_string(wanted) +
             " bytes free on \"/\": only " + std::to_string(free) +
             " are free after planting (raise the root size)";
    return false;
  }
  if (!WriteNewFile(root + paths::kFillFile, std::string(), free - wanted, 0600,
                    error)) {
    return false;
  }
  if (!FreeBytes(root, &free, error)) return false;
  if (free != wanted) {
    *error = "filled \"/\" to " + std::to_string(free) +
             " free bytes instead of " + std::to_string(wanted);
    return false;
  }
  return true;
}

}  // namespace sim
}  // namespace vemo
