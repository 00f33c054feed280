/* The demo's validator as a firmware carries one, a small static ARM
 * program: run as "fs-validator KERNEL_IMAGE DATABASE", it accepts the
 * upgrade (exit 0) when it was given both files and each can be opened and
 * read and is not empty, and refuses it (exit 1) otherwise. It asks only
 * for calls an old kernel has: open and read, no stat. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

static int Readable(const char* path) {
  char byte;
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  ssize_t got = read(fd, &byte, 1);
  close(fd);
  return got == 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    printf("fs-validator: want 2 arguments, got %d\n", argc - 1);
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    if (!Readable(argv[i])) {
      printf("fs-validator: missing or empty: '%s'\n", argv[i]);
      return 1;
    }
  }
  printf("fs-validator: %s and %s are present and not empty\n", argv[1],
         argv[2]);
  return 0;
}
