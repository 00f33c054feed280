#include "tools/ReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "base/TerminatingSignals.h"

namespace vemo {
namespace tools {

using vemo::base::ScopedFd;
using vemo::base::SysError;

namespace {

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary file of the ReplaceFile in progress, or an empty text. A fixed
// buffer, written only with the interrupting signals blocked, so that the
// handler reads a whole path or none and removing it is async-signal-safe.
char pendingTemporary[4096];

void RemoveAndEnd(int sig) {
  if (pendingTemporary[0] != '\0') ::unlink(pendingTemporary);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Sets (or, with nullptr, clears) the pending temporary file.
void SetPendingTemporary(const char* path) {
  const sigset_t interrupts = base::TerminatingSignals();
  sigset_t saved;
  sigprocmask(SIG_BLOCK, &interrupts, &saved);
  if (path == nullptr || std::strlen(path) >= sizeof(pendingTemporary)) {
    pendingTemporary[0] = '\0';
  } else {
    std::strcpy(pendingTemporary, path);
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
}

// Gives the unnamed file `fd` a fresh name ".BASE.N" in `directory`, in
// *path, registered for removal on the interrupting signals first.
bool LinkUnnamed(int fd, const std::string& directory, const std::string& base,
                 std::string* path, std::string* error) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    *path = directory + "/." + base + "." + std::to_string(::getpid()) + "." +
            std::to_string(attempt);
    SetPendingTemporary(path->c_str());
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path->c_str(),
                 AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    SetPendingTemporary(nullptr);
    if (errno != EEXIST) {
      *error = SysError("Couldn't link the temporary file as " + *path);
      path->clear();
      return false;
    }
  }
  *error = "Couldn't find a free temporary name beside " + directory;
  path->clear();
  return false;
}

}  // namespace

// Every signal that would end the program, SIGXFSZ of a file-size limit
// included, removes the temporary file first; only SIGKILL cannot.
void RemoveTemporaryFileOnSignals() {
  struct sigaction action = {};
  action.sa_handler = RemoveAndEnd;
  action.sa_mask = base::TerminatingSignals();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&action.sa_mask, sig) == 1) {
      sigaction(sig, &action, nullptr);
    }
  }
}

bool CanReplace(const std::string& out, std::string* error) {
  // Renamed over, a FIFO or a device would not block, nor be written; but
  // a user who names one meant something else, and is told so at once.
  struct stat existing;
  if (::lstat(out.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) &&
      !S_ISLNK(existing.st_mode)) {
    *error = "Couldn't write " + out + ": it is not a regular file";
    return false;
  }
  return true;
}

bool ReplaceFile(const std::string& out, mode_t mode, const struct stat* owner,
                 const FillFile& fill, std::string* error) {
  auto Fail = [error](const std::string& message) {
    *error = message;
    return false;
  };
  if (!CanReplace(out, error)) return false;
  // The new file is written into a temporary file beside OUT, so that OUT
  // only ever appears complete, and a rename on the same file system puts
  // it in place. Where the file system allows, the temporary file has no
  // name until it is complete, so that not even SIGKILL leaves it behind.
  // It is its owner's alone (0600) until then.
  const std::string directory = DirectoryOf(out);
  std::string tempPath;
  ScopedFd temp(
      ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  const bool unnamed = temp.valid();
  if (!unnamed) {
    tempPath = directory + "/." + BaseNameOf(out) + ".XXXXXX";
    temp.reset(::mkostemp(&tempPath[0], O_CLOEXEC));
    if (!temp.valid()) {
      return Fail(SysError("Couldn't create a temporary file beside " + out));
    }
    SetPendingTemporary(tempPath.c_str());
  }
  const std::string label =
      unnamed ? "the temporary file beside " + out : tempPath;
  auto failAndRemove = [&](const std::string& message) {
    temp.reset();
    if (!tempPath.empty()) ::unlink(tempPath.c_str());
    SetPendingTemporary(nullptr);
    return Fail(message);
  };
  std::string why;
  if (!fill(temp.get(), label, &why)) return failAndRemove(why);
  if (owner != nullptr &&
      ::fchown(temp.get(), owner->st_uid, owner->st_gid) != 0) {
    return failAndRemove(SysError("Couldn't set the owner of " + label));
  }
  if (::fchmod(temp.get(), mode) != 0) {
    return failAndRemove(SysError("Couldn't set the mode of " + label));
  }
  if (::fsync(temp.get()) != 0) {
    return failAndRemove(SysError("Couldn't sync " + label));
  }
  if (unnamed) {
    // A link cannot replace OUT; the complete file gets a name of its own
    // beside it first, and the rename below replaces OUT with it.
    if (!LinkUnnamed(temp.get(), directory, BaseNameOf(out), &tempPath, &why)) {
      return failAndRemove(why);
    }
  }
  // close's own result matters here: a failed close can be the first sign
  // of a failed write.
  if (::close(temp.release()) != 0) {
    return failAndRemove(SysError("Couldn't close " + tempPath));
  }
  if (::rename(tempPath.c_str(), out.c_str()) != 0) {
    return failAndRemove(
        SysError("Couldn't rename " + tempPath + " to " + out));
  }
  SetPendingTemporary(nullptr);
  // Makes the rename itself durable. OUT is already complete and in place
  // here, so a failure of this best-effort step is not reported as one of
  // the write.
  ScopedFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return true;
}

}  // namespace tools
}  // namespace vemo
