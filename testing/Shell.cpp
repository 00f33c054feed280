/*
 * Runs the command through popen and drains its output before pclose waits for it, so a command
 * with much output cannot block on a full pipe.
 */
#include "testing/Shell.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

namespace vemo {
namespace test {

ShellResult Shell(const std::string& command) {
  ShellResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen " << command;
    return result;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    result.out.append(buffer, n);
  }
  const int status = pclose(pipe);
  // A command killed by a signal keeps -1.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace test
}  // namespace vemo
