// errno-text N...: prints strerror(N) for each N, one per line. Built with
// the device build's C library, so that tests of the device program can
// expect its wording of an error rather than the host's.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::printf("%s\n", std::strerror(std::atoi(argv[i])));
  }
  return 0;
}
