// Stand-in for the watchdog-feeding program. It records that it started
// (its pid, one line per start) and then runs until it is killed, as the real
// feeder does while it keeps the hardware watchdog from firing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "sim/DevicePaths.h"

int main() {
  int fd = open(vemo::sim::paths::kFeederRecord,
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    char line[32];
    int size = std::snprintf(line, sizeof(line), "%d\n", getpid());
    ssize_t ignored = write(fd, line, static_cast<std::size_t>(size));
    (void)ignored;
    close(fd);
  }
  for (;;) pause();
}
