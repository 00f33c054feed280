// Stand-in for the watchdog-feeding program. It runs until it is killed, as
// the real feeder does while it keeps the hardware watchdog from firing. The
// simulator sees it start by its program file being executed, so it records
// nothing itself.
#include <unistd.h>

int main() {
  for (;;) pause();
}
