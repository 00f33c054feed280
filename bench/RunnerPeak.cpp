// runner_peak COUNT DIR [UPGRADER]
//
// Writes DIR/udmany-COUNT.bin, a valid container of COUNT inner files, all
// empty but the last (COUNT at least 5, so that the run reaches its
// extractions), runs the
// upgrader (UPGRADER, a host path; the build's own by default; a device
// build runs under qemu) on a simulated device whose RAM disk holds it, and
// prints "runner_peak_kib=N": the upgrader's peak resident memory. The
// container is left for the caller to measure inspect on. Exits 0 when the
// run completed the install (exit status 1), 1 otherwise.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/Simulator.h"
#include "testing/ContainerBuilder.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: runner_peak COUNT DIR [UPGRADER]\n");
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  if (count < 5) {
    std::fprintf(stderr, "runner_peak: COUNT must be at least 5\n");
    return 2;
  }
  const std::string path =
      std::string(argv[2]) + "/udmany-" + std::to_string(count) + ".bin";
  std::string error;
  {
    vemo::test::ContainerBuilder builder;
    // The last payload is one byte: with a total of 0 the container would
    // end at its first inner file.
    for (long i = 0; i + 1 < count; ++i) builder.Add(std::string());
    builder.Add(std::string("x"));
    if (!vemo::test::WriteBytes(path, builder.Build(), &error)) {
      std::fprintf(stderr, "runner_peak: %s\n", error.c_str());
      return 1;
    }
  }
  vemo::sim::Scenario scenario;
  // The stand-ins and the upgrader are this program's neighbours in bin/.
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "runner_peak: cannot read /proc/self/exe\n");
    return 2;
  }
  const std::string exe(self, static_cast<std::size_t>(n));
  scenario.programDir = exe.substr(0, exe.rfind('/'));
  scenario.ramDiskSize = 128ull << 20;
  vemo::sim::PlantedFile container;
  container.path = "/tmp/ramdisk/udmany";
  container.source = path;
  scenario.files.push_back(container);
  if (argc == 4) scenario.upgrader = argv[3];
  scenario.timeLimitSeconds = 300;
  vemo::sim::Result result;
  if (!vemo::sim::Run(scenario, &result, &error)) {
    std::fprintf(stderr, "runner_peak: %s\n", error.c_str());
    return 1;
  }
  std::printf("runner_peak_kib=%llu\n",
              static_cast<unsigned long long>(result.programPeakKib));
  const bool installed = result.exited && result.exitStatus == 1;
  if (!installed) {
    std::fprintf(stderr,
                 "runner_peak: the run did not complete the install:\n");
    for (const std::string& line : result.SyslogTexts()) {
      std::fprintf(stderr, "  %s", line.c_str());
    }
  }
  return installed ? 0 : 1;
}
