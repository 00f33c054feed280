/* Asks the kernel directly for the calls and flags where Linux 2.6.35 and
 * a modern kernel differ, and prints one line per question, "NAME ok" or
 * "NAME errno N", so that a test can set the answers of the emulator with
 * the 2.6.35 personality beside those of an emulator without it. Run with
 * a scratch directory as its argument. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static void Answer(const char* name, long result) {
  if (result < 0) {
    printf("%s errno %d\n", name, errno);
  } else {
    printf("%s ok\n", name);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char file[4096], link[4096];
  snprintf(file, sizeof(file), "%s/file", argv[1]);
  snprintf(link, sizeof(link), "%s/link", argv[1]);
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, "x", 1) != 1) return 2;
  close(fd);
  fd = open(file, O_RDONLY);
  struct stat64 st;
  /* 365 is recvmmsg, the last call of 2.6.35; 366 is accept4. */
  Answer("recvmmsg", syscall(365, -1, 0, 0, 0, 0));
  Answer("accept4", syscall(366, -1, 0, 0, 0));
  unsigned char statxBuffer[256]; /* struct statx */
  Answer("statx", syscall(397, AT_FDCWD, file, 0, 0x7ff, statxBuffer));
  Answer("fstatat64-nofollow",
         syscall(SYS_fstatat64, AT_FDCWD, file, &st, AT_SYMLINK_NOFOLLOW));
  Answer("fstatat64-empty-path",
         syscall(SYS_fstatat64, fd, "", &st, AT_EMPTY_PATH));
  Answer("fstatat64-no-automount",
         syscall(SYS_fstatat64, AT_FDCWD, file, &st, AT_NO_AUTOMOUNT));
  Answer("utimensat-empty-path",
         syscall(SYS_utimensat, fd, "", NULL, AT_EMPTY_PATH));
  Answer("fchownat-empty-path",
         syscall(SYS_fchownat, fd, "", -1, -1, AT_EMPTY_PATH));
  Answer("linkat-follow", syscall(SYS_linkat, AT_FDCWD, file, AT_FDCWD, link,
                                  AT_SYMLINK_FOLLOW));
  unlink(link);
  Answer("linkat-empty-path",
         syscall(SYS_linkat, fd, "", AT_FDCWD, link, AT_EMPTY_PATH));
  unlink(link);
  /* O_PATH is unknown to 2.6.35, which opens the file as a plain open. */
  int pathFd = open(file, O_RDONLY | O_PATH);
  char byte;
  Answer("read-after-o-path", pathFd < 0 ? -1 : read(pathFd, &byte, 1));
  /* An ARM private call: get_tls. */
  Answer("arm-get-tls", syscall(0xf0006));
  return 0;
}
