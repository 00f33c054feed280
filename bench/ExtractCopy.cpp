// extract_copy CONTAINER INDEX OUT RUNS
//
// Verifies CONTAINER once, as `upgrade-tool extract` does before it copies,
// then times RUNS copies of inner file INDEX's payload: the reader's own
// (UpgradeFile::ExtractFile to OUT) and `dd bs=1024` of the same bytes to
// OUT.dd, one after the other in every round, so that both see the same
// machine. Prints two lines, seconds:
//   copy <median> <standard deviation>
//   dd <median> <standard deviation>
// Exits 1 when the container does not verify, a copy fails or the two
// copies differ, 2 on a usage error.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "upgradeFile/UpgradeFile.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// dd as a whole process, as a person would run it: its start is part of
// its time, where the reader's copy runs in this process. Starting a
// process costs about a millisecond, under 1 % of a 64 MiB copy.
bool RunDd(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copies(args);
  for (std::string& arg : copies) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "dd", nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void Print(const char* name, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const std::size_t n = times.size();
  const double median =
      n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  double mean = 0;
  for (double t : times) mean += t / static_cast<double>(n);
  double squares = 0;
  for (double t : times) squares += (t - mean) * (t - mean);
  const double deviation =
      n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) : 0.0;
  std::printf("%s %.6f %.6f\n", name, median, deviation);
}

bool SameFile(const std::string& a, const std::string& b) {
  const std::string command = "cmp -s '" + a + "' '" + b + "'";
  return std::system(command.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: extract_copy CONTAINER INDEX OUT RUNS\n");
    return 2;
  }
  const std::string container = argv[1];
  const auto index =
      static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const std::string out = argv[3];
  const std::string outDd = out + ".dd";
  const int runs = std::atoi(argv[4]);
  if (runs <= 0) {
    std::fprintf(stderr, "extract_copy: RUNS must be positive\n");
    return 2;
  }
  vemo::upgradeFile::UpgradeFile reader;
  if (!reader.ParseFile(container) || index >= reader.InnerFileCount()) {
    std::fprintf(stderr, "extract_copy: %s: %s\n", container.c_str(),
                 reader.ErrorMessage().c_str());
    return 1;
  }
  const std::vector<std::string> dd = {
      "dd",
      "if=" + container,
      "of=" + outDd,
      "bs=1024",
      "skip=" + std::to_string(reader.Record(index).payloadOffset),
      "count=" + std::to_string(reader.Record(index).size),
      "iflag=skip_bytes,count_bytes",
      "status=none"};

  std::vector<double> copyTimes;
  std::vector<double> ddTimes;
  // One untimed round first, so that neither pays for a cold start.
  for (int round = 0; round <= runs; ++round) {
    const Clock::time_point start = Clock::now();
    if (!reader.ExtractFile(index, out)) {
      std::fprintf(stderr, "extract_copy: %s\n", reader.ErrorMessage().c_str());
      return 1;
    }
    const Clock::time_point copied = Clock::now();
    if (!RunDd(dd)) {
      std::fprintf(stderr, "extract_copy: dd failed\n");
      return 1;
    }
    const Clock::time_point ddDone = Clock::now();
    if (round == 0) continue;
    copyTimes.push_back(Seconds(copied - start));
    ddTimes.push_back(Seconds(ddDone - copied));
  }
  if (!SameFile(out, outDd)) {
    std::fprintf(stderr,
                 "extract_copy: the reader and dd copied different bytes\n");
    return 1;
  }
  Print("copy", copyTimes);
  Print("dd", ddTimes);
  return 0;
}
