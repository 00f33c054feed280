// peak_rss PROGRAM [ARGS...]
//
// Runs PROGRAM with ARGS, waits for it and writes its peak resident set size
// to standard error as one line "peak_rss_kib=N" (kibibytes, ru_maxrss of the
// rusage that wait4 returns), then its processor time as "cpu_seconds=S"
// (user and system time of PROGRAM and of every descendant it waited for).
// Standard input and output are left to PROGRAM.
// PROGRAM runs with address-space randomisation off where the kernel allows
// it (otherwise a warning goes to standard error and it runs as it is).
// Exits with PROGRAM's exit status, 128 plus the signal number when a signal
// ended it, and 127 when it could not be started.
#include <sys/personality.h>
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
    // With randomised placement the same program touches a different number
    // of pages of its libraries and stack from run to run, by more than a
    // hundred KiB; fixed placement makes repeated runs agree page for page,
    // so two figures can be compared to the page.
    const int current = personality(0xffffffff);
    if (current == -1 || personality(static_cast<unsigned long>(current) |
                                     ADDR_NO_RANDOMIZE) == -1) {
      std::fprintf(stderr,
                   "peak_rss: could not turn off address randomisation: "
                   "error: %s\n",
                   std::strerror(errno));
    }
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
  // The work a whole process tree did, whatever its parallelism and pauses:
  // what a fleet of rehearsals is compared by.
  const double cpu =
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
          1e6;
  std::fprintf(stderr, "cpu_seconds=%.3f\n", cpu);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}
