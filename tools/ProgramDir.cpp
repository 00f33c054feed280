#include "tools/ProgramDir.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#ifndef VEMO_LIBEXEC_FROM_BIN
#define VEMO_LIBEXEC_FROM_BIN "../libexec/upgrade-tool"
#endif

namespace vemo {
namespace tools {

// /proc/self/exe names the program itself whatever argv[0] and $PATH say,
// and follows a moved prefix. The stand-ins are looked for rather than the
// directory alone, so that a tool copied into some bin/ beside an unrelated
// libexec falls back to its own directory.
std::string ToolProgramDir() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  const std::string self(path, static_cast<std::size_t>(n));
  const std::string bin = self.substr(0, self.rfind('/'));
  const std::string installed = bin + "/" + VEMO_LIBEXEC_FROM_BIN;
  char resolved[PATH_MAX];
  if (::access((installed + "/sim-watchdog").c_str(), X_OK) == 0 &&
      ::realpath(installed.c_str(), resolved) != nullptr) {
    return resolved;
  }
  return bin;
}

}  // namespace tools
}  // namespace vemo
