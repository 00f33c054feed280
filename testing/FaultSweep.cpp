/*
 * Makes system calls of a simulated program fail one at a time and reports which failures it does
 * not survive. ParseSites turns a trace into call sites, PlanRuns crosses them with the errnos
 * suited to each call, and Sample can thin the plan. RunFaults runs each planned fault in a forked
 * child through RunInChildren, the oracle judges the result there, and SweepReport tabulates the
 * verdicts. Runs and verdicts are matched by index alone, so both lists must keep the same order.
 * An empty failure text means that the run survived.
 */
#include "testing/FaultSweep.h"

#include <errno.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "sim/Simulator.h"

namespace vemo {
namespace upgrader {
namespace testing {
namespace {

// ARM EABI call numbers, and what a failure of each is swept with.
struct CallKind {
  int nr;
  const char* name;
  std::vector<int> errors;
};

const std::vector<int> kReadErrors = {EIO, EINTR};
const std::vector<int> kWriteErrors = {EIO, EINTR, ENOSPC, EDQUOT};
const std::vector<int> kOpenErrors = {EACCES, ENOENT, EMFILE};
const std::vector<int> kMemoryErrors = {ENOMEM};
const std::vector<int> kWaitErrors = {EINTR};
const std::vector<int> kForkErrors = {EAGAIN};

// Every errno of the tables above, each once, in the order PlanRuns sweeps
// them: the order they are first named in.
const std::vector<int>& SweptErrnos() {
  // This list is separate from the one in Calls(): an errno table used there but left out here
  // would get no runs from PlanRuns, except for errnos that another table also has. The result is
  // EIO, EINTR, ENOSPC, EDQUOT, ENOMEM, EACCES, ENOENT, EMFILE, EAGAIN.
  static const std::vector<int> errnos = [] {
    std::vector<int> all;
    for (const std::vector<int>* errors :
         {&kReadErrors, &kWriteErrors, &kMemoryErrors, &kOpenErrors,
          &kWaitErrors, &kForkErrors}) {
      for (int error : *errors) {
        if (std::find(all.begin(), all.end(), error) == all.end()) {
          all.push_back(error);
        }
      }
    }
    return all;
  }();
  return errnos;
}

const std::vector<CallKind>& Calls() {
  // Each entry copies its errno table, so the tables must be constructed before the first call.
  // The list is never changed afterwards, which keeps the pointers Kind returns valid.
  static const std::vector<CallKind> calls = {
      {2, "fork", kForkErrors},         {3, "read", kReadErrors},
      {4, "write", kWriteErrors},       {5, "open", kOpenErrors},
      {8, "creat", kOpenErrors},        {45, "brk", kMemoryErrors},
      {114, "wait4", kWaitErrors},      {120, "clone", kForkErrors},
      {145, "readv", kReadErrors},      {146, "writev", kWriteErrors},
      {163, "mremap", kMemoryErrors},   {180, "pread64", kReadErrors},
      {181, "pwrite64", kWriteErrors},  {187, "sendfile", kWriteErrors},
      {190, "vfork", kForkErrors},      {192, "mmap2", kMemoryErrors},
      {217, "getdents64", kReadErrors}, {239, "sendfile64", kWriteErrors},
      {280, "waitid", kWaitErrors},     {289, "send", kWriteErrors},
      {290, "sendto", kWriteErrors},    {291, "recv", kReadErrors},
      {292, "recvfrom", kReadErrors},   {296, "sendmsg", kWriteErrors},
      {297, "recvmsg", kReadErrors},    {322, "openat", kOpenErrors},
  };
  return calls;
}

// Null for a call outside the table. ErrnosFor turns that into an empty list, so PlanRuns plans
// nothing for such a site.
const CallKind* Kind(int nr) {
  for (const CallKind& kind : Calls()) {
    if (kind.nr == nr) return &kind;
  }
  return nullptr;
}

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

Verdict RunOne(const sim::Scenario& scenario, const FaultRun& run,
               const Oracle& oracle) {
  sim::Scenario faulted = scenario;
  faulted.emulatorFault = run.FaultOption();
  sim::Result result;
  std::string error;
  Verdict verdict;
  if (!sim::Run(faulted, &result, &error)) {
    verdict.failure = "the simulated device could not run: " + error;
  } else {
    // Read independently of the oracle: a run can pass without its fault ever having struck, and
    // the report counts the two apart.
    verdict.injected =
        result.syscallTrace.find("(injected)") != std::string::npos;
    verdict.failure = oracle(result);
  }
  return verdict;
}

// A child's verdict file: "1" or "0" for injected, then the failure text.
std::string VerdictText(const Verdict& verdict) {
  // The leading digit keeps the text non-empty even for a run that survived, so the parent can
  // tell it from a child that died before writing.
  return (verdict.injected ? "1" : "0") + verdict.failure;
}

// The whole of a verdict file, from its start: the child wrote through the
// same open file, so the offset is where it stopped.
bool ReadVerdictText(int fd, std::string* text) {
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
  char buffer[4096];
  std::size_t got = 0;
  do {
    // A full buffer may mean that more follows: a file of exactly 4096 bytes takes a second read,
    // which gets 0 bytes and ends the loop.
    if (!base::ReadFully(fd, buffer, sizeof buffer, &got)) return false;
    text->append(buffer, got);
  } while (got == sizeof buffer);
  return true;
}

// The cores this process may run on (taskset narrows them), at least 1.
long Cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return CPU_COUNT(&set);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

}  // namespace

std::vector<CallSite> ParseSites(const std::string& trace) {
  // Lines of other processes may be written between a call's start and
  // its result, so the site lines ("PID site NR 0xLR 0xCALLER") are
  // searched for anywhere, not only at the start of a line.
  static const char kMark[] = " site ";
  std::vector<CallSite> sites;
  // Maps a site to its position in sites, so that sites keeps the order of first appearance.
  std::map<std::tuple<int, std::uint32_t, std::uint32_t>, std::size_t> index;
  std::string firstPid;
  for (std::size_t at = trace.find(kMark); at != std::string::npos;
       at = trace.find(kMark, at + 1)) {
    std::size_t start = at;
    // In "12 site 3 0x10 0x20", at is the blank after 12 and start walks back to the 1, giving the
    // pid "12". A mark with no digit right before it is no site line.
    while (start > 0 &&
           std::isdigit(static_cast<unsigned char>(trace[start - 1]))) {
      --start;
    }
    if (start == at) continue;
    const char* rest = trace.c_str() + at + sizeof(kMark) - 1;
    int nr = 0;
    unsigned int lr = 0;
    unsigned int caller = 0;
    int used = 0;
    // The digit test comes first because sscanf would skip blanks and accept a sign. %n does not
    // count towards the 3, and used is set only once all three numbers have matched. Requiring the
    // newline there rejects a line with other output run into it.
    if (!std::isdigit(static_cast<unsigned char>(rest[0])) ||
        std::sscanf(rest, "%d 0x%x 0x%x%n", &nr, &lr, &caller, &used) != 3 ||
        rest[used] != '\n') {
      continue;
    }
    const std::string pid = trace.substr(start, at - start);
    if (firstPid.empty()) firstPid = pid;
    CallSite s;
    s.nr = nr;
    s.lr = lr;
    s.caller = caller;
    const auto key = std::make_tuple(s.nr, s.lr, s.caller);
    auto found = index.find(key);
    if (found == index.end()) {
      found = index.emplace(key, sites.size()).first;
      sites.push_back(s);
    }
    // Only calls of the process that wrote the first site line are counted: three reads by it and
    // two by another process at one site give a count of 3.
    if (pid == firstPid) ++sites[found->second].count;
  }
  for (CallSite& s : sites) {
    // A site reached only by other processes still gets one occurrence, or EveryOccurrence would
    // plan no run for it.
    if (s.count == 0) s.count = 1;
  }
  return sites;
}

std::string CallName(int nr) {
  const CallKind* kind = Kind(nr);
  return kind ? kind->name : "call " + std::to_string(nr);
}

std::vector<int> ErrnosFor(int nr) {
  const CallKind* kind = Kind(nr);
  return kind ? kind->errors : std::vector<int>();
}

std::string FaultRun::FaultOption() const {
  // The addresses are hexadecimal without "0x", the other numbers decimal: the second read at lr
  // 0x8000 and caller 0x9000 failing with EIO (5) gives "3:8000:9000:2:5".
  return std::to_string(site.nr) + ":" + Hex(site.lr) + ":" + Hex(site.caller) +
         ":" + std::to_string(occurrence) + ":" + std::to_string(error);
}

std::vector<FaultRun> PlanRuns(const std::vector<CallSite>& sites) {
  std::vector<FaultRun> runs;
  // The errno is the outer loop, so runs are grouped by errno and not by site. A read site with
  // count 2 and an open site with count 1 give 7 runs: EIO twice, EINTR twice, then EACCES, ENOENT
  // and EMFILE once each.
  for (int error : SweptErrnos()) {
    for (const CallSite& site : sites) {
      const std::vector<int> errors = ErrnosFor(site.nr);
      if (std::find(errors.begin(), errors.end(), error) == errors.end()) {
        continue;
      }
      for (const FaultRun& run : EveryOccurrence({site}, site.nr, error)) {
        runs.push_back(run);
      }
    }
  }
  return runs;
}

// Occurrences count from 1. The errno is taken as given, without a look at the table of errnos for
// nr.
std::vector<FaultRun> EveryOccurrence(const std::vector<CallSite>& sites,
                                      int nr, int error) {
  std::vector<FaultRun> runs;
  for (const CallSite& site : sites) {
    if (site.nr != nr) continue;
    for (int occurrence = 1; occurrence <= site.count; ++occurrence) {
      FaultRun run;
      run.site = site;
      run.occurrence = occurrence;
      run.error = error;
      runs.push_back(run);
    }
  }
  return runs;
}

std::vector<FaultRun> Sample(const std::vector<FaultRun>& runs,
                             std::size_t step) {
  std::vector<FaultRun> sample;
  // step must be at least 1 for the loop to advance. The first run is always kept: 17 runs at step
  // 8 leave those at 0, 8 and 16.
  for (std::size_t i = 0; i < runs.size(); i += step) sample.push_back(runs[i]);
  return sample;
}

std::vector<Verdict> RunInChildren(std::size_t count, const ChildRun& run,
                                   int jobs) {
  std::vector<Verdict> verdicts(count);
  // pid -> (run index, the file its child writes its verdict to). A file,
  // not a pipe: a verdict carries recorded output, more than a pipe holds,
  // and the child must finish writing it with nobody reading.
  std::map<pid_t, std::pair<std::size_t, base::ScopedFd>> running;
  std::size_t next = 0;
  // Empties the stdio buffers before forking, so that a child that flushes does not print the
  // parent's pending output again.
  std::fflush(nullptr);
  while (next < count || !running.empty()) {
    while (next < count && static_cast<int>(running.size()) < jobs) {
      // Close-on-exec: the processes a run starts must not hold it.
      base::ScopedFd file(memfd_create("verdict", MFD_CLOEXEC));
      if (!file.valid()) {
        // A run that cannot start still uses up its index and gets a failure text, so it cannot
        // pass for a survivor.
        verdicts[next++].failure =
            base::SysError("the sweep couldn't make a verdict file");
        continue;
      }
      const pid_t pid = fork();
      if (pid == 0) {
        base::WriteAll(file.get(), VerdictText(run(next)));
        // _exit skips the exit handlers and static destructors inherited from the parent, which
        // are the parent's to run.
        _exit(0);
      }
      if (pid < 0) {
        verdicts[next++].failure = base::SysError("the sweep couldn't fork");
        continue;
      }
      running.emplace(pid, std::make_pair(next++, std::move(file)));
    }
    // When the last starts all failed, no child may be left. waitpid then fails with ECHILD, and
    // the branch below changes no verdict and ends the loop.
    const pid_t pid = waitpid(-1, nullptr, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      // Nothing more can be reaped: no run left counts as survived.
      const std::string why =
          base::SysError("the sweep couldn't wait for its children");
      for (const auto& child : running) {
        verdicts[child.second.first].failure = "never reaped, " + why;
      }
      while (next < count) verdicts[next++].failure = "never started, " + why;
      running.clear();
      break;
    }
    auto found = running.find(pid);
    // waitpid(-1) also reaps children of this process that were not started here; they have no
    // verdict.
    if (found == running.end()) continue;
    Verdict& verdict = verdicts[found->second.first];
    // Taken out of the map before the entry is erased. The file then closes at the end of this
    // pass, on the early continues too.
    const base::ScopedFd file = std::move(found->second.second);
    running.erase(found);
    std::string text;
    if (!ReadVerdictText(file.get(), &text)) {
      verdict.failure = base::SysError("the sweep couldn't read a verdict");
      continue;
    }
    // The exit status was not asked for, so an empty file is the sign of a child that crashed or
    // was killed before its verdict.
    if (text.empty()) {
      verdict.failure = "the sweep's child ended without a verdict";
      continue;
    }
    verdict.injected = text[0] == '1';
    verdict.failure = text.substr(1);
  }
  return verdicts;
}

std::vector<Verdict> RunFaults(const sim::Scenario& scenario,
                               const std::vector<FaultRun>& runs,
                               const Oracle& oracle, int jobs) {
  return RunInChildren(
      runs.size(),
      [&](std::size_t i) { return RunOne(scenario, runs[i], oracle); }, jobs);
}

std::string SweepReport(const std::string& name,
                        const std::vector<CallSite>& sites,
                        const std::vector<FaultRun>& runs,
                        const std::vector<Verdict>& verdicts) {
  struct Row {
    int sites = 0, runs = 0, injected = 0, survived = 0;
  };
  std::map<std::string, Row> rows;
  for (const CallSite& site : sites) {
    // Sites of calls without errnos get no row, though the headline's number of call sites
    // includes them.
    if (!ErrnosFor(site.nr).empty()) ++rows[CallName(site.nr)].sites;
  }
  int totalRuns = 0, totalInjected = 0, totalSurvived = 0;
  std::string broken;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Row& row = rows[CallName(runs[i].site.nr)];
    ++row.runs;
    ++totalRuns;
    if (verdicts[i].injected) {
      ++row.injected;
      ++totalInjected;
    }
    // Survival does not depend on injected: a run whose fault never struck counts as survived too,
    // so compare both columns.
    if (verdicts[i].failure.empty()) {
      ++row.survived;
      ++totalSurvived;
    } else {
      broken += "  " + CallName(runs[i].site.nr) + " -fault " + runs[i].FaultOption() +
                " (" + std::strerror(runs[i].error) +
                "): " + verdicts[i].failure + "\n";
    }
  }
  char line[160];
  std::string text = "fault sweep, " + name + ": " +
                     std::to_string(sites.size()) +
                     " call sites in the trace\n";
  std::snprintf(line, sizeof line, "  %-12s %6s %6s %9s %9s\n", "call", "sites",
                "runs", "injected", "survived");
  text += line;
  for (const auto& [call, row] : rows) {
    // A row takes about 50 characters, and snprintf would cut a longer one to fit line.
    std::snprintf(line, sizeof line, "  %-12s %6d %6d %9d %9d\n", call.c_str(),
                  row.sites, row.runs, row.injected, row.survived);
    text += line;
  }
  std::snprintf(line, sizeof line, "  %-12s %6s %6d %9d %9d\n", "all", "",
                totalRuns, totalInjected, totalSurvived);
  text += line;
  if (!broken.empty()) text += "runs that broke the oracle:\n" + broken;
  return text;
}

int FaultJobs() {
  const char* jobs = std::getenv("VEMO_FAULT_JOBS");
  // Text that is no number gives 0 from atoi and falls through to the core count, as do 0 and
  // negative values.
  if (jobs != nullptr && std::atoi(jobs) > 0) return std::atoi(jobs);
  return static_cast<int>(Cores());
}

std::size_t SampleStep(std::string* why) {
  const long cores = Cores();
  // Being set is enough: the value is not read, so even "0" asks for the full sweep.
  if (std::getenv("VEMO_FAULTS_FULL") != nullptr) {
    *why = "the full sweep (VEMO_FAULTS_FULL)";
    return 1;
  }
  if (cores >= 8) {
    *why = "the full sweep (" + std::to_string(cores) + " cores)";
    return 1;
  }
  *why = "a fixed sample, every 8th run (" + std::to_string(cores) +
         " cores, fewer than 8; VEMO_FAULTS_FULL=1 runs them all)";
  return 8;
}

}  // namespace testing
}  // namespace upgrader
}  // namespace vemo
