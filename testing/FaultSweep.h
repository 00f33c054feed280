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
namespace upgrader {
namespace testing {

// One site of a system call: its number and the two return addresses the
// emulator names it by. `count` is how often the first process of the
// trace made it there.
struct CallSite {
  int nr = 0;
  std::uint32_t lr = 0;
  std::uint32_t caller = 0;
  int count = 0;
};

// The sites of an emulator trace made with -fault sites, in the order they
// first appear; a site seen only in forked children counts 1.
std::vector<CallSite> ParseSites(const std::string& trace);

// The name of ARM EABI call `nr`, or "call NR" for one the sweep does not
// know.
std::string CallName(int nr);

// The errnos a failure of call `nr` is swept with; empty for a call the
// sweep leaves alone.
std::vector<int> ErrnosFor(int nr);

struct FaultRun {
  CallSite site;
  int occurrence = 1;
  int error = 0;
  // The emulator's -fault value for this run.
  std::string FaultOption() const;
};

// Every site with every errno that fits its call, at every occurrence the
// first process reached, errno by errno (so that a sample of every n-th
// run still has some of each).
std::vector<FaultRun> PlanRuns(const std::vector<CallSite>& sites);

// Call `nr` failed with `error` at every occurrence of each of its sites
// that the first process reached: the regression rows.
std::vector<FaultRun> EveryOccurrence(const std::vector<CallSite>& sites,
                                      int nr, int error);

// Every `step`-th run of `runs`, from the first: the fixed sample.
std::vector<FaultRun> Sample(const std::vector<FaultRun>& runs,
                             std::size_t step);

struct Verdict {
  bool injected = false;  // the trace shows the failure injected
  std::string failure;    // empty: the run kept the oracle
};

// What is wrong with a run's result; empty when nothing is.
using Oracle = std::function<std::string(const sim::Result&)>;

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

// The table per system call: sites, injected runs, survived; and one line
// per run that broke the oracle. Returns the text.
std::string SweepReport(const std::string& name,
                        const std::vector<CallSite>& sites,
                        const std::vector<FaultRun>& runs,
                        const std::vector<Verdict>& verdicts);

// How many runs at once: $VEMO_FAULT_JOBS, else the cores this process
// may run on.
int FaultJobs();

// The sample step: 1 (the full sweep) with 8 or more such cores or
// $VEMO_FAULTS_FULL set, else 8. *why says which.
std::size_t SampleStep(std::string* why);

}  // namespace testing
}  // namespace upgrader
}  // namespace vemo

#endif  // VEMO_TESTING_FAULTSWEEP_H_
