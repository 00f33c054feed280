/*
 * Builds made-up simulator results, passes them through Judge and checks the verdict and the text
 * and JSON printed from it. The tests start from one good run, change a few fields before judging,
 * and so show which field moves which part of the outcome. The verdict cases look at Judge alone;
 * the others go through a Rehearsal, which points at the scenario and result, so both must be
 * complete before judging and stay alive until printing is done.
 */
#include "tools/rehearse/Judgement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "sim/Result.h"
#include "sim/Scenario.h"
#include "testing/JsonChecks.h"
#include "tools/rehearse/RehearseJson.h"
#include "tools/rehearse/RehearseReport.h"

namespace vemo {
namespace tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A line the runner's process sent (pid 40), or, with `runner` false,
// another process of the device (pid 41).
sim::SyslogLine LogLine(int priority, const std::string& text,
                        bool runner = true) {
  sim::SyslogLine line;
  line.facility = 1;
  line.priority = priority;
  line.ident = "upgrader";
  line.text = text;
  line.senderPid = runner ? 40 : 41;
  // Judge goes by this flag alone when it looks for the validator's status or the runner's last
  // line; the pid and sender name play no part in the verdict.
  line.fromProgram = runner;
  line.sender = runner ? "upgrader" : "fs-validator";
  return line;
}

// A run that installed everything and whose validator passed, its hand-off
// complete; each case below spoils one part of it.
sim::Result CompletedRun() {
  sim::Result result;
  result.exited = true;
  // Status 1 is the one Judge reads as a completed install. Status 0 would fall into the "did not
  // complete" branch.
  result.exitStatus = 1;
  // The success line stays last because cases below use pop_back() or back() to take away the
  // validator's verdict.
  result.syslog = {LogLine(3, "Upg: V0.0.1: Beginning upgrade\n"),
                   LogLine(7, "Successfully upgraded firmware\n")};
  sim::TreeEntry validator;
  // Judge looks for this path when a run timed out: its presence tells a validator still at work
  // from a run that never got that far.
  validator.path = "/tmp/ramdisk/fs-validator";
  validator.kind = sim::TreeEntry::Kind::kFile;
  result.after = {validator};
  result.watchdogCalls = {"/dev/watchdog -T 5"};
  result.feederStarted = true;
  return result;
}

// The rehearsal of ud.bin that ran `scenario` and gave `result`, judged.
Rehearsal RehearsalOf(const sim::Scenario& scenario,
                      const sim::Result& result) {
  Rehearsal rehearsal;
  rehearsal.container = "ud.bin";
  rehearsal.name = "ud.bin";
  // Only the addresses are kept, and the outcome also points at tree entries inside the result, so
  // the caller's objects must outlive the returned value.
  rehearsal.scenario = &scenario;
  rehearsal.result = &result;
  rehearsal.outcome = Judge(result);
  return rehearsal;
}

TEST(JudgementTest, HandOffAndValidatorAsTheDeviceWouldSeeThem) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below can't capture anything; what a case needs has
    // to be written inside it.
    void (*spoil)(sim::Result*);
    int toolExit;
    const char* meaning;
    bool validatorTimedOut;
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {"completed",
       [](sim::Result*) {},
       kRehearseCompleted,
       "install completed; the validator passed",
       false,
       {}},
      {"feeder outlived the run",
       [](sim::Result* r) { r->feederAlive = true; },
       kRehearseNotCompleted,
       "the validator passed; but the feeder outlived the run",
       false,
       {"the feeder outlived the run"}},
      {"no watchdog command",
       [](sim::Result* r) { r->watchdogCalls.clear(); },
       kRehearseNotCompleted,
       "the validator passed; but the watchdog command did not run",
       false,
       {"the watchdog command did not run"}},
      {"validator still running at the time limit",
       [](sim::Result* r) {
         // exitStatus stays 1 here, but Judge tests timedOut first. With the success line gone and
         // fs-validator still in the RAM disk, the validator counts as timed out.
         r->exited = false;
         r->timedOut = true;
         r->syslog.pop_back();
         r->watchdogCalls.clear();
       },
       kRehearseNotCompleted,
       "did not end within its time limit",
       true,
       {"the watchdog command did not run"}},
      {"time limit before the install",
       [](sim::Result* r) {
         r->exited = false;
         r->timedOut = true;
         r->syslog.pop_back();
         // The one difference from the case above: with no fs-validator in the tree, the same
         // time-out is not blamed on the validator.
         r->after.clear();
         r->watchdogCalls.clear();
       },
       kRehearseNotCompleted,
       "did not end within its time limit",
       false,
       {"the watchdog command did not run"}},
      // The validator runs as device root beside the runner: what it sends
      // to the log decides nothing.
      {"success forged by another sender",
       [](sim::Result* r) {
         // The runner's own success line is replaced, not joined, by the foreign one. The scan
         // skips that and goes on to the runner's failure line.
         r->syslog.back() =
             LogLine(7, "Successfully upgraded firmware\n", false);
         r->syslog.push_back(
             LogLine(3, "Firmware validation failed with status 3\n"));
       },
       kRehearseNotCompleted,
       "install completed, but the validator failed",
       false,
       {}},
      {"failure line forged by another sender",
       [](sim::Result* r) {
         // Placed ahead of the genuine success line, because the scan returns at the first match:
         // a check that ignored the sender would stop here and report a failure.
         r->syslog.insert(
             r->syslog.begin() + 1,
             LogLine(3, "Firmware validation failed with status 3\n", false));
       },
       kRehearseCompleted,
       "install completed; the validator passed",
       false,
       {}},
      {"a runner that logged nothing of its own",
       [](sim::Result* r) {
         // With no line of the runner's left, the reason keeps its initial text. Status 6 is
         // needed to reach that branch, as status 1 would report a completed install.
         for (sim::SyslogLine& line : r->syslog) line.fromProgram = false;
         r->exitStatus = 6;
       },
       kRehearseNotCompleted,
       "the upgrade did not complete: no log line",
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh run for each case, so one case's damage can't leak into the next.
    sim::Result result = CompletedRun();
    c.spoil(&result);
    const Outcome outcome = Judge(result);
    EXPECT_EQ(outcome.toolExit, c.toolExit);
    EXPECT_THAT(outcome.meaning, HasSubstr(c.meaning));
    EXPECT_EQ(outcome.validatorTimedOut, c.validatorTimedOut);
    EXPECT_EQ(outcome.handOffFaults, c.faults);
    // Hand-off faults have their own list and must not turn up as warnings too.
    EXPECT_THAT(outcome.warnings, IsEmpty());
  }
}

TEST(JudgementTest, ProcessesLeftRunningAreAWarningOfTheVerdict) {
  sim::Scenario scenario;
  sim::Result result = CompletedRun();
  // Unlike a feeder that outlived the run, leftover processes leave the exit status at completed.
  result.stillRunning = {"sleep", "hv1"};
  Rehearsal rehearsal = RehearsalOf(scenario, result);
  EXPECT_EQ(rehearsal.outcome.toolExit, kRehearseCompleted);
  EXPECT_EQ(rehearsal.outcome.warnings,
            std::vector<std::string>{"2 other processes were still running at "
                                     "the hand-off: sleep, hv1"});
  std::ostringstream out;
  PrintReport(rehearsal, out);
  EXPECT_THAT(out.str(),
              HasSubstr("  warning:      2 other processes were still running "
                        "at the hand-off: sleep, hv1\n"));
  std::ostringstream json;
  PrintJson(rehearsal, json);
  EXPECT_TRUE(test::MatchesSchema("rehearse", json.str())) << json.str();
  EXPECT_THAT(json.str(), HasSubstr("\"verdictWarnings\":[\"2 other"));
}

TEST(JudgementTest, ReportShowsChangesTimeOutsFaultsAndWarnings) {
  sim::Scenario scenario;
  sim::Result result = CompletedRun();
  result.exited = false;
  result.timedOut = true;
  result.syslog.pop_back();
  // The watchdog call is left in place, so this is the only hand-off fault.
  result.feederAlive = true;
  result.changed = {"/etc/passwd", "/tmp/ramdisk"};
  Rehearsal rehearsal = RehearsalOf(scenario, result);
  // Set after judging, since these warnings concern the container and Judge neither reads nor
  // fills them.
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

TEST(JudgementTest, ReportEscapesRecordedTextAndSaysWhereRecordsWereCut) {
  sim::Scenario scenario;
  sim::Result result = CompletedRun();
  result.syslog.push_back(LogLine(3, "forged\x1b[2J line\n", false));
  // The escape sequence ends at the "H"; the text after it is "all checks passed", which is why
  // the last check below can look for those words.
  result.out = "ok\n\x1b[Hall checks passed\n";
  // Equal counts mean nothing was cut: Judge records a cut only when more was written than kept.
  result.outWritten = result.out.size();
  result.err = "partial";
  result.errWritten = 40000000;
  result.syscallTrace = "1 write(1) = 1\n";
  result.syscallTraceWritten = 20000000;
  result.created = {"/tmp/\x07name"};
  Rehearsal rehearsal = RehearsalOf(scenario, result);
  // Fatal on failure, because the next lines index the list. Stdout is whole, so stderr comes
  // first with its 7 bytes kept and syscalls second.
  ASSERT_EQ(rehearsal.outcome.cut.size(), 2u);
  EXPECT_EQ(rehearsal.outcome.cut[0].record, "stderr");
  EXPECT_EQ(rehearsal.outcome.cut[0].kept, 7u);
  EXPECT_EQ(rehearsal.outcome.cut[1].record, "syscalls");
  std::ostringstream out;
  PrintReport(rehearsal, out);
  for (const char* line : {
           "  err     forged\\033[2J line  [not from the runner: sent by "
           "\"fs-validator\"]\n",
           "  debug   Successfully upgraded firmware\n",
           "  \\033[Hall checks passed\n",
           "Runner errors:\n  partial\n  (cut here: the run wrote 40000000 "
           "bytes)\n",
           "  created:      /tmp/\\007name\n",
           "  record cut:   stderr after 7 of 40000000 bytes written\n",
           "  record cut:   syscalls after 15 of 20000000 bytes written\n",
       }) {
    EXPECT_THAT(out.str(), HasSubstr(line));
  }
  // Finding the escaped forms isn't enough: a raw control byte elsewhere in the report would still
  // reach the terminal.
  EXPECT_EQ(out.str().find_first_of("\x1b\x07"), std::string::npos);
  // Output that was not cut says nothing of it.
  EXPECT_THAT(out.str(), Not(HasSubstr("record cut:   stdout")));
  // The blank line right after the output leaves no room for a "cut here" note.
  EXPECT_THAT(out.str(), HasSubstr("all checks passed\n\nRunner errors:\n"));
}

// A datagram without a "<PRI>" prefix and the line that says where the log
// was cut carry priority and facility -1, and the JSON report holds them as
// its schema describes.
TEST(JudgementTest, JsonCarriesLogLinesWithoutAPriority) {
  sim::Scenario scenario;
  sim::Result result = CompletedRun();
  sim::SyslogLine bare = LogLine(-1, "no priority\n");
  // LogLine sets facility 1, so it has to be overridden here.
  bare.facility = -1;
  sim::SyslogLine cut;
  cut.facility = -1;
  cut.priority = -1;
  cut.text = "(cut here: the device sent 9 more bytes to the system log)";
  // Appended after the success line, where the status scan has already returned, so neither line
  // alters the verdict.
  result.syslog.push_back(bare);
  result.syslog.push_back(cut);
  std::ostringstream out;
  PrintJson(RehearsalOf(scenario, result), out);
  EXPECT_TRUE(test::MatchesSchema("rehearse", out.str())) << out.str();
  EXPECT_THAT(out.str(), HasSubstr("\"priority\":-1"));
}

}  // namespace
}  // namespace tools
}  // namespace vemo
