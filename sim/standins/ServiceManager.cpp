// Stand-in for the device's service manager. It must run under the name
// "service-manager" (the name the run interrupts by) and, unlike a default
// process, survive SIGINT: each one is recorded and it keeps running until it
// is killed, so a test can tell an interrupt from an unwanted kill.
//
// argv[1], when given, is a descriptor to write one byte to once the handler
// is in place; the simulator waits for it before starting the run, so no
// interrupt can arrive before it would be counted.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "sim/DevicePaths.h"

namespace {

int recordFd = -1;

void OnSigint(int) {
  static const char kLine[] = "SIGINT\n";
  ssize_t ignored = write(recordFd, kLine, sizeof(kLine) - 1);
  (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
  recordFd = open(vemo::sim::paths::kSigintRecord,
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (recordFd < 0) return 1;
  struct sigaction action = {};
  action.sa_handler = OnSigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, nullptr) != 0) return 1;
  if (argc > 1) {
    int readyFd = std::atoi(argv[1]);
    ssize_t ignored = write(readyFd, "r", 1);
    (void)ignored;
    close(readyFd);
  }
  for (;;) pause();
}
