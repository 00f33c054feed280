#include "tools/rehearse/Judgement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "sim/Result.h"
#include "sim/Scenario.h"
#include "tools/rehearse/RehearseReport.h"

namespace vemo {
namespace tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A run that installed everything and whose validator passed, its hand-off
// complete; each case below spoils one part of it.
sim::Result CompletedRun() {
  sim::Result result;
  result.exited = true;
  result.exitStatus = 1;
  result.syslog = {{1, 3, "upgrader", "Upg: V0.0.1: Beginning upgrade\n"},
                   {1, 7, "upgrader", "Successfully upgraded firmware\n"}};
  sim::TreeEntry validator;
  validator.path = "/tmp/ramdisk/fs-validator";
  validator.kind = sim::TreeEntry::Kind::kFile;
  result.after = {validator};
  result.watchdogCalls = {"/dev/watchdog -T 5"};
  result.feederStarted = true;
  return result;
}

TEST(JudgementTest, HandOffAndValidatorAsTheDeviceWouldSeeThem) {
  struct Case {
    const char* what;
    void (*spoil)(sim::Result*);
    int toolExit;
    const char* meaning;
    bool validatorTimedOut;
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {"completed", [](sim::Result*) {}, kRehearseCompleted,
       "install completed; the validator passed", false, {}},
      {"feeder outlived the run",
       [](sim::Result* r) { r->feederAlive = true; }, kRehearseNotCompleted,
       "the validator passed; but the feeder outlived the run", false,
       {"the feeder outlived the run"}},
      {"no watchdog command",
       [](sim::Result* r) { r->watchdogCalls.clear(); },
       kRehearseNotCompleted,
       "the validator passed; but the watchdog command did not run", false,
       {"the watchdog command did not run"}},
      {"validator still running at the time limit",
       [](sim::Result* r) {
         r->exited = false;
         r->timedOut = true;
         r->syslog.pop_back();
         r->watchdogCalls.clear();
       },
       kRehearseNotCompleted, "did not end within its time limit", true,
       {"the watchdog command did not run"}},
      {"time limit before the install",
       [](sim::Result* r) {
         r->exited = false;
         r->timedOut = true;
         r->syslog.pop_back();
         r->after.clear();
         r->watchdogCalls.clear();
       },
       kRehearseNotCompleted, "did not end within its time limit", false,
       {"the watchdog command did not run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Result result = CompletedRun();
    c.spoil(&result);
    const Outcome outcome = Judge(result);
    EXPECT_EQ(outcome.toolExit, c.toolExit);
    EXPECT_THAT(outcome.meaning, HasSubstr(c.meaning));
    EXPECT_EQ(outcome.validatorTimedOut, c.validatorTimedOut);
    EXPECT_EQ(outcome.handOffFaults, c.faults);
  }
}

TEST(JudgementTest, ReportShowsChangesTimeOutsFaultsAndWarnings) {
  sim::Scenario scenario;
  sim::Result result = CompletedRun();
  result.exited = false;
  result.timedOut = true;
  result.syslog.pop_back();
  result.feederAlive = true;
  result.changed = {"/etc/passwd", "/tmp/ramdisk"};
  Rehearsal rehearsal;
  rehearsal.container = "ud.bin";
  rehearsal.name = "ud.bin";
  rehearsal.scenario = &scenario;
  rehearsal.result = &result;
  rehearsal.outcome = Judge(result);
  rehearsal.warnings = {"the validator (inner file 2) is empty"};
  std::ostringstream out;
  PrintReport(rehearsal, out);
  for (const char* line : {
           "  warning: the validator (inner file 2) is empty\n",
           "  validator:    timed out (still running at the time limit)\n",
           "  changed:      /etc/passwd, /tmp/ramdisk\n",
           "  HAND-OFF FAILED: the feeder outlived the run\n",
       }) {
    EXPECT_THAT(out.str(), HasSubstr(line));
  }
}

}  // namespace
}  // namespace tools
}  // namespace vemo
