// peak_rss PROGRAM [ARGS...]
//
// Runs PROGRAM with ARGS, waits for it and writes its peak resident set size
// to standard error as one line "peak_rss_kib=N" (kibibytes, ru_maxrss of the
// rusage that wait4 returns). Standard input and output are left to PROGRAM.
// Exits with PROGRAM's exit status, 128 plus the signal number when a signal
// ended it, and 127 when it could not be started.
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: peak_rss PROGRAM [ARGS...]\n");
    return 127;
  }
  pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "Unable to fork: error: %s\n", std::strerror(errno));
    return 127;
  }
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "Unable to run %s: error: %s\n", argv[1],
                 std::strerror(errno));
    _exit(127);
  }
  // The rusage of wait4 is the child's own, taken when it is reaped, so
  // nothing has to sample /proc while it runs and no short peak is missed.
  // Linux carries the high-water mark across exec, so this small program's
  // own footprint at fork time is a floor under every figure; comparisons of
  // two runs are unaffected by it.
  int status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "Unable to wait for %s: error: %s\n", argv[1],
                   std::strerror(errno));
      return 127;
    }
  }
  std::fprintf(stderr, "peak_rss_kib=%ld\n", usage.ru_maxrss);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}
