/* A small program that asks the C library for what the upgrader asks it
 * for (a stat, an fstat, a directory listing, the time, a child through the
 * shell), built against the device build's C library and, as a control,
 * against glibc. Exits 0 when every call worked. */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int main(void) {
  struct stat st;
  if (stat("/etc", &st) != 0) return 1;
  int fd = open("/etc", O_RDONLY | O_DIRECTORY);
  if (fd < 0 || fstat(fd, &st) != 0) return 2;
  close(fd);
  DIR* dir = opendir("/tmp");
  if (dir == NULL || readdir(dir) == NULL) return 3;
  closedir(dir);
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 4;
  if (system("true") != 0) return 5;
  printf("probe ok\n");
  return 0;
}
