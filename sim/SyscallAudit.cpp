#include "sim/SyscallAudit.h"

#include <cctype>
#include <cstdlib>
#include <set>

#include "sim/SysIo.h"

namespace vemo {
namespace sim {

namespace {

// The system calls of Linux 2.6.35 on 32-bit ARM EABI by the names qemu
// prints: every call numbered below 366, the first number that release did
// not have (the table only ever grows at its end). Taken from musl's
// bits/syscall.h for ARM, the 32-bit time calls by their kernel names.
// clang-format off
const char* const kOldKernelCalls[] = {
    "restart_syscall", "exit", "fork", "read", "write", "open", "close",
    "creat", "link", "unlink", "execve", "chdir", "mknod", "chmod", "lchown",
    "lseek", "getpid", "mount", "setuid", "getuid", "ptrace", "pause", "access",
    "nice", "sync", "kill", "rename", "mkdir", "rmdir", "dup", "pipe", "times",
    "brk", "setgid", "getgid", "geteuid", "getegid", "acct", "umount2", "ioctl",
    "fcntl", "setpgid", "umask", "chroot", "ustat", "dup2", "getppid",
    "getpgrp", "setsid", "sigaction", "setreuid", "setregid", "sigsuspend",
    "sigpending", "sethostname", "setrlimit", "getrusage",
    "gettimeofday", "settimeofday", "getgroups", "setgroups",
    "symlink", "readlink", "uselib", "swapon", "reboot", "munmap", "truncate",
    "ftruncate", "fchmod", "fchown", "getpriority", "setpriority", "statfs",
    "fstatfs", "syslog", "setitimer", "getitimer", "stat", "lstat", "fstat",
    "vhangup", "wait4", "swapoff", "sysinfo", "fsync", "sigreturn", "clone",
    "setdomainname", "uname", "adjtimex", "mprotect", "sigprocmask",
    "init_module", "delete_module", "quotactl", "getpgid", "fchdir", "bdflush",
    "sysfs", "personality", "setfsuid", "setfsgid", "_llseek", "getdents",
    "_newselect", "flock", "msync", "readv", "writev", "getsid", "fdatasync",
    "_sysctl", "mlock", "munlock", "mlockall", "munlockall", "sched_setparam",
    "sched_getparam", "sched_setscheduler", "sched_getscheduler", "sched_yield",
    "sched_get_priority_max", "sched_get_priority_min", "sched_rr_get_interval",
    "nanosleep", "mremap", "setresuid", "getresuid", "poll", "nfsservctl",
    "setresgid", "getresgid", "prctl", "rt_sigreturn", "rt_sigaction",
    "rt_sigprocmask", "rt_sigpending", "rt_sigtimedwait", "rt_sigqueueinfo",
    "rt_sigsuspend", "pread64", "pwrite64", "chown", "getcwd", "capget",
    "capset", "sigaltstack", "sendfile", "vfork", "ugetrlimit", "mmap2",
    "truncate64", "ftruncate64", "stat64", "lstat64", "fstat64", "lchown32",
    "getuid32", "getgid32", "geteuid32", "getegid32", "setreuid32",
    "setregid32", "getgroups32", "setgroups32", "fchown32", "setresuid32",
    "getresuid32", "setresgid32", "getresgid32", "chown32", "setuid32",
    "setgid32", "setfsuid32", "setfsgid32", "getdents64", "pivot_root",
    "mincore", "madvise", "fcntl64", "gettid", "readahead", "setxattr",
    "lsetxattr", "fsetxattr", "getxattr", "lgetxattr", "fgetxattr", "listxattr",
    "llistxattr", "flistxattr", "removexattr", "lremovexattr", "fremovexattr",
    "tkill", "sendfile64", "futex", "sched_setaffinity", "sched_getaffinity",
    "io_setup", "io_destroy", "io_getevents", "io_submit", "io_cancel",
    "exit_group", "lookup_dcookie", "epoll_create", "epoll_ctl", "epoll_wait",
    "remap_file_pages", "set_tid_address", "timer_create", "timer_settime",
    "timer_gettime", "timer_getoverrun", "timer_delete", "clock_settime",
    "clock_gettime", "clock_getres", "clock_nanosleep",
    "statfs64", "fstatfs64", "tgkill", "utimes", "fadvise64_64",
    "arm_fadvise64_64", "pciconfig_iobase", "pciconfig_read", "pciconfig_write",
    "mq_open", "mq_unlink", "mq_timedsend", "mq_timedreceive", "mq_notify",
    "mq_getsetattr", "waitid", "socket", "bind", "connect", "listen", "accept",
    "getsockname", "getpeername", "socketpair", "send", "sendto", "recv",
    "recvfrom", "shutdown", "setsockopt", "getsockopt", "sendmsg", "recvmsg",
    "semop", "semget", "semctl", "msgsnd", "msgrcv", "msgget", "msgctl",
    "shmat", "shmdt", "shmget", "shmctl", "add_key", "request_key", "keyctl",
    "semtimedop", "vserver", "ioprio_set", "ioprio_get", "inotify_init",
    "inotify_add_watch", "inotify_rm_watch", "mbind", "get_mempolicy",
    "set_mempolicy", "openat", "mkdirat", "mknodat", "fchownat", "futimesat",
    "fstatat64", "unlinkat", "renameat", "linkat", "symlinkat", "readlinkat",
    "fchmodat", "faccessat", "pselect6", "ppoll", "unshare", "set_robust_list",
    "get_robust_list", "splice", "sync_file_range2", "arm_sync_file_range",
    "tee", "vmsplice", "move_pages", "getcpu", "epoll_pwait", "kexec_load",
    "utimensat", "signalfd", "timerfd_create", "eventfd", "fallocate",
    "timerfd_settime", "timerfd_gettime", "signalfd4", "eventfd2",
    "epoll_create1", "dup3", "pipe2", "inotify_init1", "preadv", "pwritev",
    "rt_tgsigqueueinfo", "perf_event_open", "recvmmsg",
};
// clang-format on

constexpr long kFirstMissingNumber = 366;

// Calls 2.6.35 lacks that musl makes first and, on ENOSYS, retries with
// one the kernel has (reviewed in musl's sources): statx with fstatat64 or
// fstat64, the 64-bit time calls with their 32-bit forms.
struct Fallback {
  const char* name;
  long number;
};
const Fallback kFallbacks[] = {
    {"statx", 397},
    {"clock_gettime64", 403},
    {"clock_nanosleep_time64", 407},
};

// ARM's private calls (breakpoint, cacheflush, usr26, usr32, set_tls),
// which qemu prints by number.
constexpr long kFirstArmPrivate = 0xf0001;
constexpr long kLastArmPrivate = 0xf0005;

bool IsFallback(const std::string& name, long number) {
  for (const Fallback& fallback : kFallbacks) {
    if (name == fallback.name || number == fallback.number) return true;
  }
  return false;
}

bool IsOldKernelCall(const std::string& name) {
  for (const char* call : kOldKernelCalls) {
    if (name == call) return true;
  }
  return false;
}

}  // namespace

SyscallAudit AuditSyscalls(const std::string& trace) {
  SyscallAudit audit;
  std::set<std::string> calls;
  std::set<std::string> violations;
  for (const std::string& line : SplitLines(trace)) {
    // "PID name(arguments) = result", or "PID Unknown syscall N" for a call
    // qemu has no name for; signals and other notes are not calls.
    const std::string::size_type blank = line.find(' ');
    if (blank == std::string::npos || blank == 0 ||
        line.find_first_not_of("0123456789") != blank) {
      continue;
    }
    const std::string rest = line.substr(blank + 1);
    const std::string unknown = "Unknown syscall ";
    if (rest.compare(0, unknown.size(), unknown) == 0) {
      const long number =
          std::strtol(rest.c_str() + unknown.size(), nullptr, 0);
      const std::string call = "syscall " + std::to_string(number);
      calls.insert(call);
      const bool known =
          number < kFirstMissingNumber ||
          (number >= kFirstArmPrivate && number <= kLastArmPrivate);
      if (!known && !IsFallback(std::string(), number)) {
        violations.insert(call + ": not a call of Linux 2.6.35");
      }
      continue;
    }
    const std::string::size_type paren = rest.find('(');
    if (paren == std::string::npos || paren == 0) continue;
    const std::string name = rest.substr(0, paren);
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") !=
        std::string::npos) {
      continue;
    }
    calls.insert(name);
    const bool fallback = IsFallback(name, -1);
    if (!fallback && !IsOldKernelCall(name)) {
      violations.insert(name + ": not a call of Linux 2.6.35");
    }
    // Flags 2.6.35 rejects with EINVAL in a call that it has; a call it
    // lacks fails with ENOSYS before any flag is looked at.
    if (!fallback) {
      for (const char* flag : {"AT_EMPTY_PATH", "O_PATH"}) {
        const std::string::size_type at = rest.find(flag);
        const std::string::size_type end = at + std::string(flag).size();
        if (at != std::string::npos &&
            (end == rest.size() ||
             (rest[end] != '_' &&
              !std::isalnum(static_cast<unsigned char>(rest[end]))))) {
          violations.insert(name + " with " + flag +
                            ": a flag Linux 2.6.35 rejects");
        }
      }
    }
  }
  audit.calls.assign(calls.begin(), calls.end());
  audit.violations.assign(violations.begin(), violations.end());
  return audit;
}

}  // namespace sim
}  // namespace vemo
