// Stand-in for the device's watchdog command. The real one arms the hardware
// watchdog so the device reboots; here it reports to the simulator that it
// ran, so a test can see that the hand-off asked for the reboot, and
// returns. The simulator reads its arguments, and what ran it, from outside
// the device while it waits: nothing this program says is taken on trust.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sim/DevicePaths.h"

int main() {
  namespace paths = vemo::sim::paths;
  sockaddr_un address;
  const socklen_t size = paths::HandOffAddress(&address);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    return 1;
  }
  // The simulator closes the connection once it has looked.
  char byte;
  ssize_t n;
  while ((n = read(fd, &byte, 1)) > 0 || (n < 0 && errno == EINTR)) {
  }
  close(fd);
  return 0;
}
