#include "sim/ExecRecord.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/SysError.h"
#include "sim/ElfProgram.h"
#include "sim/SysIo.h"

namespace vemo {
namespace sim {

using base::ScopedFd;
using base::SysError;

namespace {

// Only this machine's own system call convention is stopped: the
// device's programs are this machine's or run under qemu, which makes
// this machine's calls for them. A call of another convention (x32, or a
// 32-bit program of this machine) goes through unrecorded, which can only
// leave a call out of the record, never put one in.
#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr std::uint32_t kArch = AUDIT_ARCH_I386;
#else
constexpr std::uint32_t kArch = 0;
#endif

constexpr int kAnswersAtOnce = 256;
constexpr std::size_t kMaxArguments = 32;
constexpr std::size_t kMaxArgument = 1024;
constexpr std::size_t kMaxPath = 4096;

// A string of the caller's memory at `at`, up to `limit` bytes; read in
// small pieces, so that one that ends just before an unmapped page is
// still read whole.
std::string ReadString(int mem, std::uint64_t at, std::size_t limit) {
  std::string text;
  char piece[256];
  while (at != 0 && text.size() < limit) {
    const ssize_t n = pread(mem, piece, sizeof(piece), static_cast<off_t>(at));
    if (n <= 0) break;
    const void* end = std::memchr(piece, '\0', static_cast<std::size_t>(n));
    if (end != nullptr) {
      text.append(piece, static_cast<const char*>(end) - piece);
      break;
    }
    text.append(piece, static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  if (text.size() > limit) text.resize(limit);
  return text;
}

// The caller's `at`'s folder as a device path: "/bin" for "/bin/sh".
std::string FolderOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "" : path.substr(0, slash);
}

// Whether the running kernel lets a held call go on (5.5) and resolves a
// path inside a given root (openat2, 5.6). On an older one the filter
// would install and then hold every exec for good.
bool KernelCanRecord(std::string* release) {
  utsname names;
  if (uname(&names) != 0) return false;
  *release = names.release;
  int major = 0;
  int minor = 0;
  if (std::sscanf(names.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 5 || (major == 5 && minor >= 6);
}

}  // namespace

ScopedFd ExecRecord::Install(std::string* error) {
  if (kArch == 0) {
    *error = "no exec record on this machine's architecture";
    return ScopedFd();
  }
  std::string release;
  if (!KernelCanRecord(&release)) {
    *error = "no exec record on kernel " + release + ": it needs 5.6";
    return ScopedFd();
  }
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
  };
  sock_fprog program = {sizeof(filter) / sizeof(filter[0]), filter};
  const long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                          SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  if (fd < 0) {
    *error = SysError("install the exec record's seccomp filter");
    return ScopedFd();
  }
  return ScopedFd(static_cast<int>(fd));
}

void ExecRecord::AddStandIn(const std::string& hostPath) {
  struct stat st;
  if (stat(hostPath.c_str(), &st) == 0)
    standIns_.insert({st.st_dev, st.st_ino});
}

void ExecRecord::Take(ScopedFd listener) {
  listener_ = std::move(listener);
  seccomp_notif_sizes sizes = {};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
  request_.assign(
      std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)), 0);
  response_.assign(std::max<std::size_t>(sizes.seccomp_notif_resp,
                                         sizeof(seccomp_notif_resp)),
                   0);
}

void ExecRecord::Answer() {
  if (!listener_.valid() || hungUp_ || request_.empty()) return;
  // A bounded number each time, so that a device that executes without
  // pause cannot keep the supervision from its deadline and its other
  // records.
  for (int answered = 0; answered < kAnswersAtOnce; ++answered) {
    pollfd ready = {listener_.get(), POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) return;
    if (!(ready.revents & POLLIN)) {
      // Every process the filter covered has gone.
      if (ready.revents & (POLLHUP | POLLERR)) hungUp_ = true;
      return;
    }
    std::fill(request_.begin(), request_.end(), 0);
    seccomp_notif* call = reinterpret_cast<seccomp_notif*>(request_.data());
    if (ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_RECV, call) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    const bool at = call->data.nr == __NR_execveat;
    ExecCall seen =
        Read(static_cast<pid_t>(call->pid), at, call->data.args[at ? 1 : 0],
             call->data.args[at ? 2 : 1]);
    // The caller still waits, so its pid was not taken by another process
    // while it was read; a caller killed meanwhile is left out.
    const bool waiting =
        ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &call->id) == 0;
    std::fill(response_.begin(), response_.end(), 0);
    seccomp_notif_resp* answer =
        reinterpret_cast<seccomp_notif_resp*>(response_.data());
    answer->id = call->id;
    answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_SEND, answer);
    if (!waiting) continue;
    if (calls_.size() < kMaxCalls) {
      calls_.push_back(std::move(seen));
    } else {
      ++dropped_;
    }
  }
}

ExecCall ExecRecord::Read(pid_t pid, bool at, std::uint64_t pathAt,
                          std::uint64_t argvAt) const {
  ExecCall call;
  call.pid = pid;
  call.parent = ParentOf(pid);
  const int grandparent = ParentOf(call.parent);
  call.ancestorTraced =
      TracerOf(call.parent) != 0 || TracerOf(grandparent) != 0;
  const std::string proc = "/proc/" + std::to_string(pid);
  ScopedFd mem(open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!mem.valid()) return call;
  call.path = ReadString(mem.get(), pathAt, kMaxPath);
  for (std::size_t i = 0; i < kMaxArguments; ++i) {
    std::uint64_t pointer = 0;
    const std::size_t width = sizeof(void*);
    if (pread(mem.get(), &pointer, width,
              static_cast<off_t>(argvAt + i * width)) !=
            static_cast<ssize_t>(width) ||
        pointer == 0) {
      break;
    }
    call.argv.push_back(ReadString(mem.get(), pointer, kMaxArgument));
  }
  // A path relative to a descriptor of the caller is named as given.
  if (!at && !call.path.empty() && call.path[0] == '/') Name(&call);
  return call;
}

namespace {

// `path` inside the folder `root`, resolved there (RESOLVE_IN_ROOT: no
// link leads out of it), opened with `flags`.
ScopedFd OpenInRoot(int root, const std::string& path, std::uint64_t flags) {
  open_how how = {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  return ScopedFd(static_cast<int>(
      syscall(SYS_openat2, root, path.c_str(), &how, sizeof(how))));
}

}  // namespace

// Follows the links of the path's last part inside the caller's own root.
// Only O_PATH descriptors are taken: they neither open the file for the
// device to notice (an inotify watch, an access time) nor read it.
void ExecRecord::Name(ExecCall* call) const {
  ScopedFd root(open(("/proc/" + std::to_string(call->pid) + "/root").c_str(),
                     O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return;
  std::string path = call->path;
  struct stat st;
  for (int hop = 0;; ++hop) {
    ScopedFd file = OpenInRoot(root.get(), path, O_PATH | O_NOFOLLOW);
    if (!file.valid() || fstat(file.get(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) break;
    if (!S_ISLNK(st.st_mode) || hop == 8) return;
    char target[kMaxPath];
    const ssize_t n = readlinkat(file.get(), "", target, sizeof(target));
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(target)) return;
    const std::string text(target, static_cast<std::size_t>(n));
    path = text[0] == '/' ? text : FolderOf(path) + "/" + text;
  }
  call->program = path;
  call->from =
      standIns_.count({st.st_dev, st.st_ino}) != 0 ? "stand-in" : deviceLabel_;
}

void ExecRecord::MarkArm(const std::string& tree,
                         std::vector<ExecCall>* calls) {
  ScopedFd root(open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return;
  for (ExecCall& call : *calls) {
    if (call.program.empty()) continue;
    ScopedFd file = OpenInRoot(root.get(), call.program,
                               O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    struct stat st;
    if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    unsigned char header[64];
    const ssize_t n = pread(file.get(), header, sizeof(header), 0);
    ElfProgram elf;
    call.arm = n > 0 &&
               ParseElfProgram(header, static_cast<std::size_t>(n), &elf) &&
               elf.arm32;
  }
}

}  // namespace sim
}  // namespace vemo
