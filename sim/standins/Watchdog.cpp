// Stand-in for the device's watchdog command. The real one arms the hardware
// watchdog so the device reboots; here it only records its arguments so a
// test can see that the hand-off asked for the reboot, and returns at once.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "sim/DevicePaths.h"

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  line += '\n';
  namespace paths = vemo::sim::paths;
  const std::string record =
      paths::RecordPath(paths::kRecordDir, paths::kWatchdogRecord);
  int fd =
      // The device may have put a link or a FIFO there: neither is
      // followed or waited on.
      open(record.c_str(),
           O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
           0644);
  if (fd < 0) return 1;
  // One write so concurrent runs never interleave within a line.
  ssize_t written = write(fd, line.data(), line.size());
  close(fd);
  return written == static_cast<ssize_t>(line.size()) ? 0 : 1;
}
