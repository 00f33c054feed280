// Stand-in for the device's service manager. It must run under the name
// "service-manager" (the name the run interrupts by) and, unlike a default
// process, survive SIGINT: each one is recorded and it keeps running until it
// is killed, so a test can tell an interrupt from an unwanted kill.
//
// argv[1] and argv[2], when given, are descriptors shared with the
// simulator: one byte is written to argv[1] once the handler is in place, so
// no interrupt can arrive before it would be counted; and each byte read
// from argv[2] is answered with one byte on argv[1]. A signal sent before
// that byte is handled before the read returns, so once the answer arrives
// every interrupt sent earlier is in the record.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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
  namespace paths = vemo::sim::paths;
  const std::string record =
      paths::RecordPath(paths::kRecordDir, paths::kSigintRecord);
  recordFd =
      // The device may have put a link or a FIFO there: neither is
      // followed or waited on.
      open(record.c_str(),
           O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
           0644);
  if (recordFd < 0) return 1;
  struct sigaction action = {};
  action.sa_handler = OnSigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, nullptr) != 0) return 1;
  if (argc < 3) {
    for (;;) pause();
  }
  const int answerFd = std::atoi(argv[1]);
  const int askFd = std::atoi(argv[2]);
  char byte = 'r';
  if (write(answerFd, &byte, 1) != 1) return 1;
  for (;;) {
    ssize_t n = read(askFd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (write(answerFd, &byte, 1) != 1) break;
  }
  // The simulator is gone; keep running as a service manager would.
  for (;;) pause();
}
