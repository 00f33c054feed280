#include "testing/FaultSweep.h"

#include <errno.h>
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
#include "sim/SysIo.h"
#include "testing/SimTesting.h"

namespace vemo {
namespace test {
namespace {

// ARM EABI call numbers, and what a failure of each is swept with: the
// errors each call's manual page names for a call made right (EFAULT,
// EBADF, EINVAL and the like are a wrong argument, which the code does not
// make), and short counts for reads and writes. A call with none says why.
struct CallKind {
  int nr;
  const char* name;
  std::vector<Fault> faults;
  const char* unfailed;
};

Fault E(int error) { return ErrorFault(error); }

Fault After(int error) {
  Fault f;
  f.kind = Fault::Kind::kAfter;
  f.error = error;
  return f;
}

Fault Short(Fault::Kind kind) {
  Fault f;
  f.kind = kind;
  return f;
}

const char kArgumentsOnly[] =
    "its manual page names only errors of a wrong argument";
const char kNeverFails[] = "it cannot fail";

std::vector<Fault> Reads() {
  return {E(EIO), E(EINTR), E(EAGAIN), Short(Fault::Kind::kHalf),
          Short(Fault::Kind::kByte)};
}

std::vector<Fault> Writes() {
  return {E(EIO),
          E(EINTR),
          E(EAGAIN),
          E(ENOSPC),
          E(EDQUOT),
          E(EFBIG),
          E(EPIPE),
          Short(Fault::Kind::kHalf),
          Short(Fault::Kind::kByte)};
}

std::vector<Fault> Opens() {
  return {E(EACCES), E(ENOENT), E(EMFILE), E(ENFILE),
          E(ENOMEM), E(EROFS),  E(ENOSPC), E(EINTR)};
}

std::vector<Fault> Stats() { return {E(EIO), E(ENOMEM), E(EOVERFLOW)}; }

std::vector<Fault> PathStats() {
  return {E(EIO), E(ENOMEM), E(EOVERFLOW), E(ENOENT), E(EACCES)};
}

std::vector<Fault> Removals() { return {E(EBUSY), E(EIO), E(EROFS), E(EPERM)}; }

std::vector<Fault> Forks() { return {E(ENOMEM), E(EAGAIN)}; }

const std::vector<CallKind>& Calls() {
  static const std::vector<CallKind> calls = {
      {1, "exit", {}, "it does not return"},
      {2, "fork", Forks(), nullptr},
      {3, "read", Reads(), nullptr},
      {4, "write", Writes(), nullptr},
      {5, "open", Opens(), nullptr},
      {6, "close", {After(EIO), After(EINTR)}, nullptr},
      {8, "creat", Opens(), nullptr},
      {10, "unlink", Removals(), nullptr},
      {11, "execve", {E(ENOMEM), E(EACCES), E(E2BIG)}, nullptr},
      {20, "getpid", {}, kNeverFails},
      {21, "mount", {E(ENOMEM), E(EBUSY), E(ENODEV)}, nullptr},
      {36, "sync", {}, kNeverFails},
      {37, "kill", {E(EPERM), E(ESRCH)}, nullptr},
      {38, "rename", {E(EIO), E(EBUSY), E(EROFS), E(ENOSPC)}, nullptr},
      {40, "rmdir", Removals(), nullptr},
      {42, "pipe", {E(EMFILE), E(ENFILE)}, nullptr},
      {45, "brk", {E(ENOMEM)}, nullptr},
      {52, "umount2", {E(EBUSY), E(ENOMEM)}, nullptr},
      {54,
       "ioctl",
       {},
       "its one error for an open descriptor, ENOTTY, is "
       "what the device's terminal checks see already"},
      {57, "setpgid", {E(EPERM), E(ESRCH), E(EACCES)}, nullptr},
      {64, "getppid", {}, kNeverFails},
      {91, "munmap", {E(ENOMEM)}, nullptr},
      {93, "ftruncate", {E(EIO), E(EINTR)}, nullptr},
      {104, "setitimer", {}, kArgumentsOnly},
      {114, "wait4", {E(EINTR), E(ECHILD)}, nullptr},
      {119, "sigreturn", {}, "it is the kernel's way back from a handler"},
      {120, "clone", Forks(), nullptr},
      {140, "_llseek", {E(EIO)}, nullptr},
      {145, "readv", Reads(), nullptr},
      {146, "writev", Writes(), nullptr},
      {162, "nanosleep", {E(EINTR)}, nullptr},
      {163, "mremap", {E(ENOMEM)}, nullptr},
      {172, "prctl", {}, kArgumentsOnly},
      {173, "rt_sigreturn", {}, "it is the kernel's way back from a handler"},
      {174, "rt_sigaction", {}, kArgumentsOnly},
      {175, "rt_sigprocmask", {}, kArgumentsOnly},
      {177, "rt_sigtimedwait", {E(EINTR)}, nullptr},
      {179, "rt_sigsuspend", {}, "it always returns EINTR"},
      {180, "pread64", Reads(), nullptr},
      {181, "pwrite64", Writes(), nullptr},
      {187, "sendfile", {E(EIO), E(EINTR), E(ENOMEM)}, nullptr},
      {190, "vfork", Forks(), nullptr},
      {192, "mmap2", {E(ENOMEM)}, nullptr},
      {194, "ftruncate64", {E(EIO), E(EINTR)}, nullptr},
      {195, "stat64", PathStats(), nullptr},
      {196, "lstat64", PathStats(), nullptr},
      {197, "fstat64", Stats(), nullptr},
      {199, "getuid32", {}, kNeverFails},
      {201, "geteuid32", {}, kNeverFails},
      {217, "getdents64", {E(EIO), E(ENOENT)}, nullptr},
      {221,
       "fcntl64",
       {},
       "the descriptor-flag requests it is asked "
       "fail only for a wrong argument"},
      {224, "gettid", {}, kNeverFails},
      {239, "sendfile64", {E(EIO), E(EINTR), E(ENOMEM)}, nullptr},
      {248, "exit_group", {}, "it does not return"},
      {256, "set_tid_address", {}, kNeverFails},
      {263, "clock_gettime", {}, kArgumentsOnly},
      {266, "statfs64", Stats(), nullptr},
      {267, "fstatfs64", Stats(), nullptr},
      {280, "waitid", {E(EINTR), E(ECHILD)}, nullptr},
      {281, "socket", {E(ENOBUFS), E(ENOMEM), E(EMFILE), E(ENFILE)}, nullptr},
      {283,
       "connect",
       {E(ENOENT), E(ECONNREFUSED), E(EAGAIN), E(EINTR)},
       nullptr},
      {289, "send", {E(ENOBUFS), E(ECONNREFUSED), E(EINTR)}, nullptr},
      {290, "sendto", {E(ENOBUFS), E(ECONNREFUSED), E(EINTR)}, nullptr},
      {296, "sendmsg", {E(ENOBUFS), E(ECONNREFUSED), E(EINTR)}, nullptr},
      {322, "openat", Opens(), nullptr},
      {327, "fstatat64", PathStats(), nullptr},
      {359, "pipe2", {E(EMFILE), E(ENFILE)}, nullptr},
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

// Every way of failing of the table, each once, in the order PlanRuns
// sweeps them: the order they are first named in.
const std::vector<Fault>& SweptFaults() {
  static const std::vector<Fault> faults = [] {
    std::vector<Fault> all;
    for (const CallKind& kind : Calls()) {
      for (const Fault& fault : kind.faults) {
        if (std::find(all.begin(), all.end(), fault) == all.end()) {
          all.push_back(fault);
        }
      }
    }
    return all;
  }();
  return faults;
}

constexpr int kEveryOccurrenceUpTo = 8;

bool IsShort(const Fault& fault) {
  return fault.kind == Fault::Kind::kHalf || fault.kind == Fault::Kind::kByte;
}

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

std::string ErrnoName(int error) {
  static const std::map<int, const char*> names = {
      {EIO, "EIO"},         {EINTR, "EINTR"},
      {EAGAIN, "EAGAIN"},   {ENOSPC, "ENOSPC"},
      {EDQUOT, "EDQUOT"},   {EFBIG, "EFBIG"},
      {EPIPE, "EPIPE"},     {EACCES, "EACCES"},
      {ENOENT, "ENOENT"},   {EMFILE, "EMFILE"},
      {ENFILE, "ENFILE"},   {ENOMEM, "ENOMEM"},
      {EROFS, "EROFS"},     {EOVERFLOW, "EOVERFLOW"},
      {EBUSY, "EBUSY"},     {EPERM, "EPERM"},
      {E2BIG, "E2BIG"},     {ENODEV, "ENODEV"},
      {ESRCH, "ESRCH"},     {ECHILD, "ECHILD"},
      {ENOBUFS, "ENOBUFS"}, {ECONNREFUSED, "ECONNREFUSED"}};
  const auto found = names.find(error);
  return found != names.end() ? found->second
                              : "errno " + std::to_string(error);
}

Verdict RunOne(const sim::Scenario& scenario, const FaultRun& run,
               const Oracle& oracle) {
  sim::Scenario faulted = scenario;
  faulted.emulatorFault = run.FaultOption();
  sim::Result result;
  std::string error;
  Verdict verdict;
  if (!sim::Run(test::OnThisBuild(faulted), &result, &error)) {
    verdict.failure = "the simulated device could not run: " + error;
  } else {
    verdict.injected =
        result.syscallTrace.find("(injected)") != std::string::npos;
    verdict.failure = oracle(result, run);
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

}  // namespace

std::vector<CallSite> ParseSites(const std::string& trace) {
  // Lines of other processes may be written between a call's start and
  // its result, so the site lines ("PID site NR 0xLR DEPTH [LENGTH]") are
  // searched for anywhere, not only at the start of a line.
  static const char kMark[] = " site ";
  std::vector<CallSite> sites;
  std::map<std::tuple<int, std::uint32_t, std::uint32_t>, std::size_t> index;
  for (std::size_t at = trace.find(kMark); at != std::string::npos;
       at = trace.find(kMark, at + 1)) {
    std::size_t start = at;
    while (start > 0 &&
           std::isdigit(static_cast<unsigned char>(trace[start - 1]))) {
      --start;
    }
    if (start == at) continue;
    const char* rest = trace.c_str() + at + sizeof(kMark) - 1;
    int nr = 0;
    unsigned int lr = 0;
    unsigned int depth = 0;
    unsigned int length = 0;
    int used = 0;
    if (!std::isdigit(static_cast<unsigned char>(rest[0])) ||
        std::sscanf(rest, "%d 0x%x %u%n", &nr, &lr, &depth, &used) != 3) {
      continue;
    }
    bool hasLength = false;
    if (rest[used] == ' ') {
      int more = 0;
      if (std::sscanf(rest + used, " %u%n", &length, &more) != 1) continue;
      used += more;
      hasLength = true;
    }
    if (rest[used] != '\n') continue;
    const auto key = std::make_tuple(nr, lr, depth);
    auto found = index.find(key);
    if (found == index.end()) {
      CallSite s;
      s.nr = nr;
      s.lr = lr;
      s.depth = depth;
      found = index.emplace(key, sites.size()).first;
      sites.push_back(s);
    }
    CallSite& site = sites[found->second];
    ++site.count;
    if (hasLength && length >= 2 && site.firstLong == 0) {
      site.firstLong = site.count;
    }
  }
  return sites;
}

std::string CallName(int nr) {
  const CallKind* kind = Kind(nr);
  return kind ? kind->name : "call " + std::to_string(nr);
}

bool KnownCall(int nr) { return Kind(nr) != nullptr; }

std::vector<Fault> FaultsFor(int nr, std::string* why) {
  const CallKind* kind = Kind(nr);
  if (kind == nullptr) {
    if (why != nullptr) *why = "the sweep's table does not know it";
    return {};
  }
  if (why != nullptr && kind->unfailed != nullptr) *why = kind->unfailed;
  return kind->faults;
}

Fault ErrorFault(int error) {
  Fault f;
  f.error = error;
  return f;
}

bool Fault::operator==(const Fault& other) const {
  return kind == other.kind && error == other.error;
}

Fault KillFault() {
  Fault f;
  f.kind = Fault::Kind::kKill;
  return f;
}

std::string Fault::Option() const {
  switch (kind) {
    case Kind::kError:
      return std::to_string(error);
    case Kind::kAfter:
      return "after" + std::to_string(error);
    case Kind::kHalf:
      return "half";
    case Kind::kByte:
      return "byte";
    case Kind::kKill:
      return "kill";
  }
  return "";
}

std::string Fault::Text() const {
  switch (kind) {
    case Kind::kError:
      return ErrnoName(error);
    case Kind::kAfter:
      return ErrnoName(error) + " once done";
    case Kind::kHalf:
      return "half";
    case Kind::kByte:
      return "one byte";
    case Kind::kKill:
      return "SIGKILL";
  }
  return "";
}

std::string FaultRun::FaultOption() const {
  return std::to_string(site.nr) + ":" + Hex(site.lr) + ":" +
         std::to_string(site.depth) + ":" + std::to_string(occurrence) +
         (onwards ? "+" : "") + ":" + fault.Option();
}

bool FaultRun::Transient() const {
  if (IsShort(fault)) return true;
  if (onwards) return false;
  if (fault.error == EINTR) return true;
  // The kinds the code tries again after EAGAIN are the reads, the writes
  // and the forks of the table.
  const CallKind* kind = Kind(site.nr);
  const bool retried =
      kind != nullptr && (kind->faults == Reads() || kind->faults == Writes() ||
                          kind->faults == Forks());
  return fault.kind == Fault::Kind::kError && fault.error == EAGAIN && retried;
}

std::vector<FaultRun> PlanRuns(const std::vector<CallSite>& sites) {
  std::vector<FaultRun> runs;
  for (const Fault& fault : SweptFaults()) {
    for (const CallSite& site : sites) {
      const std::vector<Fault> faults = FaultsFor(site.nr);
      if (std::find(faults.begin(), faults.end(), fault) == faults.end()) {
        continue;
      }
      FaultRun run;
      run.site = site;
      run.fault = fault;
      if (IsShort(fault)) {
        if (site.firstLong == 0) continue;
        run.occurrence = site.firstLong;
        runs.push_back(run);
        run.onwards = true;
        runs.push_back(run);
        continue;
      }
      // Callers of one wrapper at the same depth share a site, so a site
      // reached a few times has each occurrence failed; a loop's first,
      // second and last stand for the rest.
      std::vector<int> occurrences;
      if (site.count <= kEveryOccurrenceUpTo) {
        for (int i = 1; i <= site.count; ++i) occurrences.push_back(i);
      } else {
        occurrences = {1, 2, site.count};
      }
      for (int occurrence : occurrences) {
        run.occurrence = occurrence;
        runs.push_back(run);
      }
      // From the first on reaches the code behind a retry, which calls
      // again from the same site, even at a site the fault-free run
      // reached once. A loop that retries EINTR without end is right to,
      // and ECHILD names a child that is gone, which no later wait for a
      // live one reports: neither fails every call from some occurrence on.
      if (fault.error != EINTR && fault.error != ECHILD) {
        run.occurrence = 1;
        run.onwards = true;
        runs.push_back(run);
      }
    }
  }
  return runs;
}

std::vector<FaultRun> EveryOccurrence(const std::vector<CallSite>& sites,
                                      int nr, const Fault& fault) {
  std::vector<FaultRun> runs;
  for (const CallSite& site : sites) {
    if (site.nr != nr) continue;
    for (int occurrence = 1; occurrence <= site.count; ++occurrence) {
      FaultRun run;
      run.site = site;
      run.occurrence = occurrence;
      run.fault = fault;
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

std::string SiteDifferences(const std::vector<CallSite>& a,
                            const std::vector<CallSite>& b) {
  using Key = std::tuple<int, std::uint32_t, std::uint32_t>;
  std::map<Key, std::pair<int, int>> counts;
  for (const CallSite& s : a) counts[Key(s.nr, s.lr, s.depth)].first = s.count;
  for (const CallSite& s : b) {
    counts[Key(s.nr, s.lr, s.depth)].second = s.count;
  }
  std::string text;
  for (const auto& [key, count] : counts) {
    if (count.first == count.second) continue;
    text += "  " + CallName(std::get<0>(key)) + " at 0x" +
            Hex(std::get<1>(key)) + ", depth " +
            std::to_string(std::get<2>(key)) + ": " +
            std::to_string(count.first) + " in the first trace, " +
            std::to_string(count.second) + " in the second\n";
  }
  return text;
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
    std::string why;
  };
  std::map<std::string, Row> rows;
  for (const CallSite& site : sites) {
    Row& row = rows[CallName(site.nr)];
    ++row.sites;
    FaultsFor(site.nr, &row.why);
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
    const bool survived = verdicts[i].injected && verdicts[i].failure.empty();
    if (survived) {
      ++row.survived;
      ++totalSurvived;
    } else {
      broken += "  " + CallName(runs[i].site.nr) + " -fault " +
                runs[i].FaultOption() + " (" + runs[i].fault.Text() + "): " +
                (verdicts[i].injected ? verdicts[i].failure
                                      : "never injected: the run did not "
                                        "reach the site's call") +
                "\n";
    }
  }
  char line[200];
  std::string text = "fault sweep, " + name + ": " +
                     std::to_string(sites.size()) +
                     " call sites in the trace\n";
  std::snprintf(line, sizeof line, "  %-16s %6s %6s %9s %9s\n", "call", "sites",
                "runs", "injected", "survived");
  text += line;
  std::string unfailed;
  for (const auto& [call, row] : rows) {
    if (row.runs == 0 && !row.why.empty()) {
      unfailed += "  " + call + " (" + std::to_string(row.sites) +
                  (row.sites == 1 ? " site): " : " sites): ") + row.why + "\n";
      continue;
    }
    std::snprintf(line, sizeof line, "  %-16s %6d %6d %9d %9d\n", call.c_str(),
                  row.sites, row.runs, row.injected, row.survived);
    text += line;
  }
  std::snprintf(line, sizeof line, "  %-16s %6s %6d %9d %9d\n", "all", "",
                totalRuns, totalInjected, totalSurvived);
  text += line;
  if (!unfailed.empty()) text += "never failed:\n" + unfailed;
  if (!broken.empty()) {
    text += "runs not injected or that broke the oracle:\n" + broken;
  }
  return text;
}

int FaultJobs() { return static_cast<int>(sim::ParallelJobs()); }

std::size_t SampleStep(std::string* why) {
  const unsigned int cores = sim::UsableCpus();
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

}  // namespace test
}  // namespace vemo
