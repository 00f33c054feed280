/* A small program that asks the C library for what the upgrader asks it
 * for (a stat, an fstat, a directory listing, the time, a child through the
 * shell), built against the device build's C library and, as a control,
 * against glibc. Each call that fails prints "CALL: errno N" and the probe
 * goes on to the next; it prints "probe ok" and exits 0 when every call
 * worked, and exits 1 otherwise. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int failures = 0;

static void Check(int worked, const char* call) {
  if (worked) return;
  printf("%s: errno %d\n", call, errno);
  ++failures;
}

int main(void) {
  struct stat st;
  Check(stat("/etc", &st) == 0, "stat");
  int fd = open("/etc", O_RDONLY | O_DIRECTORY);
  Check(fd >= 0, "open");
  if (fd >= 0) {
    Check(fstat(fd, &st) == 0, "fstat");
    close(fd);
  }
  DIR* dir = opendir("/tmp");
  Check(dir != NULL, "opendir");
  if (dir != NULL) {
    errno = 0;
    Check(readdir(dir) != NULL, "readdir");
    closedir(dir);
  }
  struct timespec now;
  Check(clock_gettime(CLOCK_MONOTONIC, &now) == 0, "clock_gettime");
  errno = 0;
  Check(system("true") == 0, "system");
  if (failures != 0) return 1;
  printf("probe ok\n");
  return 0;
}
