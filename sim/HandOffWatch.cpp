#include "sim/HandOffWatch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/FdIo.h"
#include "base/SysError.h"
#include "sim/DevicePaths.h"
#include "sim/SysIo.h"

namespace vemo {
namespace sim {

using base::ScopedFd;
using base::SysError;

namespace {

// The simulator's /proc is the host's: it numbers the device's processes
// as the host does, and the device cannot mount over it.
std::string ProcPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// Whether `pid` runs the program whose bytes are `program`.
bool Runs(pid_t pid, const std::string& program) {
  return pid > 0 && HasBytes(AT_FDCWD, ProcPath(pid, "exe"), program);
}

// argv[1..] of `pid`, joined by blanks, as the stand-in used to record it.
std::string ArgumentsOf(pid_t pid) {
  const std::string cmdline = ReadFile(ProcPath(pid, "cmdline"), 1 << 16);
  std::string joined;
  bool first = true;
  std::string::size_type start = cmdline.find('\0');
  while (start != std::string::npos && start + 1 < cmdline.size()) {
    const std::string::size_type end = cmdline.find('\0', start + 1);
    const std::string argument =
        cmdline.substr(start + 1, end == std::string::npos ? std::string::npos
                                                           : end - start - 1);
    joined += (first ? "" : " ") + argument;
    first = false;
    start = end;
  }
  return joined;
}

}  // namespace

bool HandOffWatch::Listen(std::string* error) {
  sockaddr_un address;
  const socklen_t size = paths::HandOffAddress(&address);
  ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid() ||
      bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
      listen(fd.get(), 64) != 0) {
    *error = SysError("listen for the watchdog command");
    return false;
  }
  listener_ = std::move(fd);
  return true;
}

void HandOffWatch::SetPrograms(std::string watchdog, std::string shell) {
  watchdog_ = std::move(watchdog);
  shell_ = std::move(shell);
}

void HandOffWatch::Accept() {
  if (!listener_.valid()) return;
  for (;;) {
    ScopedFd connection(accept4(listener_.get(), nullptr, nullptr,
                                SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: nobody else waits
    }
    ucred peer = {};
    socklen_t size = sizeof(peer);
    if (getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) !=
            0 ||
        peer.pid <= 0) {
      continue;
    }
    // The caller waits for this connection to close, so it is still the
    // process that connected while it is looked at.
    Caller caller;
    caller.isWatchdog = Runs(peer.pid, watchdog_);
    caller.arguments = ArgumentsOf(peer.pid);
    caller.parent = ParentOf(peer.pid);
    caller.parentIsShell = Runs(caller.parent, shell_);
    caller.grandparent = caller.parentIsShell ? ParentOf(caller.parent) : 0;
    caller.parentTracer = TracerOf(caller.parent);
    caller.grandparentTracer = TracerOf(caller.grandparent);
    callers_.push_back(caller);
  }
}

std::vector<std::string> HandOffWatch::Calls(
    pid_t program, std::vector<std::string>* refused) const {
  std::vector<std::string> calls;
  for (const Caller& caller : callers_) {
    const bool byProgram =
        program != 0 &&
        (caller.parent == program ||
         (caller.parentIsShell && caller.grandparent == program));
    if (caller.isWatchdog && byProgram) {
      calls.push_back(caller.arguments);
      continue;
    }
    refused->push_back("\"watchdog " + caller.arguments + "\": " +
                       (caller.isWatchdog
                            ? "not run by the runner"
                            : "not the watchdog command's program"));
  }
  return calls;
}

bool HandOffWatch::ProgramTraced(pid_t program) const {
  if (program == 0) return false;
  for (const Caller& caller : callers_) {
    if ((caller.parent == program && caller.parentTracer != 0) ||
        (caller.grandparent == program && caller.grandparentTracer != 0)) {
      return true;
    }
  }
  return false;
}

}  // namespace sim
}  // namespace vemo
