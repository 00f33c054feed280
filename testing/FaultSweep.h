// The fault sweep: the call sites of a traced run of the device upgrader,
// the runs that fail one of them each, and those runs, in parallel, one
// simulated device each. Test-only.
#ifndef VEMO_TESTING_FAULTSWEEP_H_
#define VEMO_TESTING_FAULTSWEEP_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/Result.h"
#include "sim/Scenario.h"

namespace vemo {
namespace test {

// One site of a system call: its number, the return address in LR and the
// depth of the stack below where the program started, which the emulator
// names it by. `count` is how often the processes of the trace made it
// there, the first and those forked from it, which the emulator counts
// occurrences across; `firstLong` the first of those calls that asked for
// two bytes or more, for a read or a write (0: none did, or the call has no
// length).
struct CallSite {
  int nr = 0;
  std::uint32_t lr = 0;
  std::uint32_t depth = 0;
  int count = 0;
  int firstLong = 0;
};

// How a chosen call is made to fail.
struct Fault {
  // kKill: the process killed by SIGKILL where the call would be made.
  enum class Kind { kError, kAfter, kHalf, kByte, kKill };
  Kind kind = Kind::kError;
  int error = 0;  // kError and kAfter
  bool operator==(const Fault& other) const;
  // The emulator's text for it: "5", "after5", "half", "byte", "kill".
  std::string Option() const;
  // For people: "EIO", "EIO once done", "half", "one byte", "SIGKILL".
  std::string Text() const;
};

// The sites of an emulator trace made with -fault sites, in the order they
// first appear.
std::vector<CallSite> ParseSites(const std::string& trace);

// The name of ARM EABI call `nr`, or "call NR" for one the sweep does not
// know.
std::string CallName(int nr);

// Whether the sweep's table knows call `nr`: the ways it fails it, or why
// it fails it in none.
bool KnownCall(int nr);

// The ways a failure of call `nr` is swept with; empty for a call the
// sweep leaves alone, and then *why (if given) says why.
std::vector<Fault> FaultsFor(int nr, std::string* why = nullptr);

struct FaultRun {
  CallSite site;
  int occurrence = 1;
  bool onwards = false;  // that occurrence and every later one
  Fault fault;
  // The emulator's -fault value for this run.
  std::string FaultOption() const;
  // Whether the run's code must ride over the failure and still install:
  // EINTR, EAGAIN on a read, write or fork, a short read or write, once
  // (short ones at every occurrence too).
  bool Transient() const;
};

// For every site and every way its call fails: each occurrence of a site
// reached up to 8 times, else its first, second and last; and (but for
// EINTR, which a loop rightly retries for ever, and ECHILD, which no wait
// for a live child gives again and again) every occurrence from the first
// on. A short read or write at the first call long enough, and at
// every call from there on. Fault by fault, so that a sample of every n-th
// run still has some of each.
std::vector<FaultRun> PlanRuns(const std::vector<CallSite>& sites);

// Call `nr` failed with `fault` at every occurrence of each of its sites,
// one run each: the regression rows.
std::vector<FaultRun> EveryOccurrence(const std::vector<CallSite>& sites,
                                      int nr, const Fault& fault);

// An unperformed failure with `error`.
Fault ErrorFault(int error);

// The process killed outright in place of the call.
Fault KillFault();

// Every `step`-th run of `runs`, from the first: the fixed sample.
std::vector<FaultRun> Sample(const std::vector<FaultRun>& runs,
                             std::size_t step);

// What differs between the sites of two traces of one scenario, sites or
// counts, one line each; empty when nothing does.
std::string SiteDifferences(const std::vector<CallSite>& a,
                            const std::vector<CallSite>& b);

struct Verdict {
  bool injected = false;  // the trace shows the failure injected
  std::string failure;    // empty: the run kept the oracle
};

// What is wrong with a run's result under `run`; empty when nothing is.
using Oracle =
    std::function<std::string(const sim::Result&, const FaultRun& run)>;

// One run of RunInChildren, by its index; it runs in a child process.
using ChildRun = std::function<Verdict(std::size_t)>;

// Runs run(i) for every i below `count`, `jobs` at a time, each in a child
// process of its own, and returns their verdicts in that order. A run whose
// child could not start, gave no verdict or could not be reaped is a
// failure whose text says so.
std::vector<Verdict> RunInChildren(std::size_t count, const ChildRun& run,
                                   int jobs);

// Runs `scenario` once per run, each with its fault, `jobs` at a time,
// each in a child process of its own, and judges each result with
// `oracle`. A run the simulator could not start is a failure.
std::vector<Verdict> RunFaults(const sim::Scenario& scenario,
                               const std::vector<FaultRun>& runs,
                               const Oracle& oracle, int jobs);

// The table per call kind of the trace: sites, runs, injected, survived;
// the kinds never failed and why; one line per run that was not injected
// or broke the oracle. Returns the text.
std::string SweepReport(const std::string& name,
                        const std::vector<CallSite>& sites,
                        const std::vector<FaultRun>& runs,
                        const std::vector<Verdict>& verdicts);

// How many runs at once: sim::ParallelJobs() ($JOBS, else the CPUs this
// process may run on).
int FaultJobs();

// The sample step: 1 (the full sweep) with 8 or more such cores or
// $VEMO_FAULTS_FULL set, else 8. *why says which.
std::size_t SampleStep(std::string* why);

}  // namespace test
}  // namespace vemo

#endif  // VEMO_TESTING_FAULTSWEEP_H_
