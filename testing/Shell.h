// Runs a shell command line for a test and collects its standard output and
// exit status; standard error goes wherever the command line sends it.
#ifndef VEMO_TESTING_SHELL_H_
#define VEMO_TESTING_SHELL_H_

#include <string>

namespace vemo {
namespace test {

struct ShellResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
};

ShellResult Shell(const std::string& command);

}  // namespace test
}  // namespace vemo

#endif  // VEMO_TESTING_SHELL_H_
