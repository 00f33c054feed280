/*
 * Turns a fleet's finished runs into a text table, one JSON object or a JUnit XML file, and into
 * the tool's exit status. Verdicts and totals follow each run's toolExit, while the sums by
 * outcome follow its group, through GroupFleet. The table and the JSON go to the caller's stream;
 * the JUnit text is built whole in memory before ReplaceFile is asked to put it in place. Names,
 * reasons and captured output pass through XmlText on their way into XML. A list that was stopped
 * is reported through the same JUnit writer, as a single errored run.
 */
#include "tools/rehearse/FleetReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "tools/JsonWriter.h"
#include "tools/ReplaceFile.h"
#include "tools/ToolText.h"
#include "tools/ToolVersion.h"
#include "tools/rehearse/FleetGroups.h"
#include "tools/rehearse/Judgement.h"

namespace vemo {
namespace tools {

namespace {

// The length of the UTF-8 sequence at text[i] that XML 1.0 may carry, or 0:
// of the valid ones, neither a control character other than tab, line feed
// and carriage return, nor U+FFFE or U+FFFF (EF BF BE, EF BF BF).
std::size_t XmlSequence(const std::string& text, std::size_t i) {
  // Where char is signed, a byte from 0x80 up would be negative and pass for a control character
  // without the cast.
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
  const std::size_t length = Utf8Length(text, i);
  // U+FFFD (EF BF BD) passes and the two code points after it do not, hence the test from BE up. A
  // length of 3 is relied on to mean that both following bytes exist.
  if (length == 3 && c == 0xEF &&
      static_cast<unsigned char>(text[i + 1]) == 0xBF &&
      static_cast<unsigned char>(text[i + 2]) >= 0xBE) {
    return 0;
  }
  return length;
}

// A dash keeps a figure that was not reported apart from a real 0.
std::string Optional(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : "-";
}

std::string RunnerExit(const ScenarioRun& run) {
  return run.runnerExit ? std::to_string(*run.runnerExit) : "-";
}

// A timeout wins over any status reported with it, so the column never shows a number for a
// validator that ran out of time.
std::string ValidatorColumn(const ScenarioRun& run) {
  if (run.validatorTimedOut) return "timeout";
  return run.validatorStatus ? std::to_string(*run.validatorStatus) : "-";
}

// Each run lands in exactly one of the three, so they add up to the number of runs.
struct Counts {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t errors = 0;
};

// Any exit status other than the two known outcomes counts as an error, so an unexpected one can't
// pass for a success.
Counts Count(const std::vector<ScenarioRun>& runs) {
  Counts counts;
  for (const ScenarioRun& run : runs) {
    if (run.toolExit == kRehearseCompleted) {
      ++counts.passed;
    } else if (run.toolExit == kRehearseNotCompleted) {
      ++counts.failed;
    } else {
      ++counts.errors;
    }
  }
  return counts;
}

// Gives "all 10" for an unsharded list of 10 and "shard 2/3 of 10" for the second of three shares.
// The last number is the length of the whole list, not of the share.
std::string Share(const FleetHeading& heading) {
  return heading.shardCount == 1
             ? "all " + std::to_string(heading.listed)
             : "shard " + std::to_string(heading.shardIndex) + "/" +
                   std::to_string(heading.shardCount) + " of " +
                   std::to_string(heading.listed);
}

// The groups after the rows: short enough to read at a glance on a fleet
// of thousands, since each failing device is already named above.
void PrintGroups(const FleetGroups& groups, std::ostream& out) {
  // Returns the stream so that each caller can finish the line its own way. The reference in the
  // return type is needed, as a stream can't be copied.
  const auto named = [&out](FleetGroup group, std::size_t count) -> auto& {
    return out << "  " << GroupName(group) << ": " << count;
  };
  out << "\nby outcome:\n";
  named(FleetGroup::kInstalled, groups.installed.size()) << "\n";
  named(FleetGroup::kInstalledAfterCleanup, groups.installedAfterCleanup.size())
      << ", " << groups.bytesFreed << " bytes freed\n";
  for (const FleetGroups::Deleted& deleted : groups.deleted) {
    out << "    " << ShowBytes(deleted.path) << ": on " << deleted.devices
        << (deleted.devices == 1 ? " device, " : " devices, ") << deleted.bytes
        << " bytes\n";
  }
  named(FleetGroup::kRefusedForSpace, groups.refusedForSpace.size())
      << ", " << groups.bytesShort << " bytes short in all\n";
  for (const FleetGroups::Short& refused : groups.refusedForSpace) {
    out << "    " << refused.name << ": " << refused.bytes << " bytes short\n";
  }
  named(FleetGroup::kFailed, groups.failedCount) << "\n";
  // A line reads "3: REASON", the count being the devices that share that reason.
  for (const FleetGroups::Reason& reason : groups.failed) {
    out << "    " << reason.names.size() << ": " << reason.reason << "\n";
  }
}

// Adds one member, "groups", to an object the caller has already opened, and closes everything it
// opens itself. The chain breaks off at each BeginArray so that a loop can fill the array, and the
// next chain starts by closing it.
void GroupsJson(const FleetGroups& groups, JsonWriter* json) {
  // clang-format off
  json->Key("groups").BeginObject()
      .Key(GroupName(FleetGroup::kInstalled)).BeginObject()
          .Key("count").Number(groups.installed.size())
          .Key("scenarios").Strings(groups.installed)
      .EndObject()
      .Key(GroupName(FleetGroup::kInstalledAfterCleanup)).BeginObject()
          .Key("count").Number(groups.installedAfterCleanup.size())
          .Key("scenarios").Strings(groups.installedAfterCleanup)
          .Key("bytesFreed").Number(groups.bytesFreed)
          .Key("deleted").BeginArray();
  for (const FleetGroups::Deleted& deleted : groups.deleted) {
    json->BeginObject()
        .Key("path").String(deleted.path)
        .Key("devices").Number(deleted.devices)
        .Key("bytes").Number(deleted.bytes)
        .EndObject();
  }
  json->EndArray().EndObject()
      .Key(GroupName(FleetGroup::kRefusedForSpace)).BeginObject()
          .Key("count").Number(groups.refusedForSpace.size())
          .Key("bytesShort").Number(groups.bytesShort)
          .Key("scenarios").BeginArray();
  for (const FleetGroups::Short& refused : groups.refusedForSpace) {
    json->BeginObject()
        .Key("name").String(refused.name)
        .Key("bytesShort").Number(refused.bytes)
        .EndObject();
  }
  json->EndArray().EndObject()
      .Key(GroupName(FleetGroup::kFailed)).BeginObject()
          .Key("count").Number(groups.failedCount)
          .Key("reasons").BeginArray();
  for (const FleetGroups::Reason& reason : groups.failed) {
    json->BeginObject()
        .Key("reason").String(reason.reason)
        .Key("scenarios").Strings(reason.names)
        .EndObject();
  }
  // Closes, in this order, the reasons, the failed group and "groups" itself.
  json->EndArray().EndObject().EndObject();
  // clang-format on
}

}  // namespace

// These names are the table's labels, the JSON's keys and the JUnit "group" property at once, so
// changing one changes all three outputs.
const char* GroupName(FleetGroup group) {
  switch (group) {
    case FleetGroup::kInstalled:
      return "installed";
    case FleetGroup::kInstalledAfterCleanup:
      return "installedAfterCleanup";
    case FleetGroup::kRefusedForSpace:
      return "refusedForSpace";
    case FleetGroup::kFailed:
      break;
  }
  return "failed";
}

// Splits the statuses just as Count does; the two must stay in step, or the rows would disagree
// with the totals.
const char* Verdict(const ScenarioRun& run) {
  switch (run.toolExit) {
    case kRehearseCompleted:
      return "pass";
    case kRehearseNotCompleted:
      return "fail";
  }
  return "error";
}

// One error outranks any number of failures: 5 passed, 1 failed and 1 error give kCannotRehearse.
// No runs at all, as for a shard beyond the end of a short list, count as completed.
int FleetExit(const std::vector<ScenarioRun>& runs) {
  const Counts counts = Count(runs);
  if (counts.errors > 0) return kCannotRehearse;
  return counts.failed > 0 ? kRehearseNotCompleted : kRehearseCompleted;
}

// Fit for both element text and quoted attributes, which is why both kinds of quote are escaped. A
// byte XML can't carry is spelled out instead of dropped: 'a', 0x1B, '<' becomes a\x1B&lt;.
std::string XmlText(const std::string& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = XmlSequence(bytes, i);
    if (length == 0) {
      char hex[8];
      // The cast keeps a byte such as 0xFF from being sign-extended to FFFFFFFF. The result is
      // four characters and the terminator, which fit in hex.
      std::snprintf(hex, sizeof(hex), "\\x%02X",
                    static_cast<unsigned char>(bytes[i]));
      text += hex;
      // Only the one bad byte is skipped, so a good character right after it is still read whole.
      ++i;
      continue;
    }
    // The lead byte of a longer sequence is never one of these ASCII characters, so such a
    // sequence reaches the default case and is copied whole.
    switch (bytes[i]) {
      case '&':
        text += "&amp;";
        break;
      case '<':
        text += "&lt;";
        break;
      case '>':
        text += "&gt;";
        break;
      case '"':
        text += "&quot;";
        break;
      case '\'':
        text += "&apos;";
        break;
      default:
        text.append(bytes, i, length);
    }
    i += length;
  }
  return text;
}

void PrintFleetTable(const FleetHeading& heading,
                     const std::vector<ScenarioRun>& runs, std::ostream& out) {
  // Each row below must have as many cells, in the same order, since widths is sized from these
  // titles. The line lambda also picks its left-aligned columns by position.
  const std::vector<std::string> titles = {
      "SCENARIO",    "EXIT",       "VERDICT", "VALIDATOR",
      "FREE BEFORE", "FREE AFTER", "TIME"};
  std::vector<std::vector<std::string>> rows;
  for (const ScenarioRun& run : runs) {
    rows.push_back({run.name, RunnerExit(run), Verdict(run),
                    ValidatorColumn(run), Optional(run.freeBefore),
                    Optional(run.freeAfter), Seconds(run.elapsed) + "s"});
  }
  std::vector<std::size_t> widths;
  for (const std::string& title : titles) widths.push_back(title.size());
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      // Measured in display columns, not bytes, so that a name with multi-byte characters doesn't
      // push its row out of line.
      widths[c] = std::max(widths[c], DisplayWidth(row[c]));
    }
  }
  // The name and verdict read left to right; numbers line up on the right.
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      // Can't wrap below zero, because widths already covers the titles and every row.
      const std::string pad(widths[c] - DisplayWidth(cells[c]), ' ');
      const bool left = c == 0 || c == 2;
      if (c > 0) text += "  ";
      text +=
          left ? cells[c] + (c + 1 < cells.size() ? pad : "") : pad + cells[c];
    }
    out << text << "\n";
  };
  out << "Rehearsed " << heading.container << " on " << Share(heading)
      << " scenarios of " << heading.scenarios << ", " << heading.jobs
      << " at a time\n";
  // The shift turns bytes into whole MiB, rounding down.
  out << "memory: " << (heading.memoryAvailable >> 20)
      << " MiB available, at most " << (heading.memoryPerDevice >> 20)
      << " MiB a device";
  // The figure is 0 when the share is empty and no device was sized; a count of devices that fit
  // would then mean nothing.
  if (heading.memoryPerDevice != 0) {
    out << ", " << heading.memoryFit << " fit in 70%";
  }
  // With 8 asked for and room for 3, this adds ": memory lowered 8 at a time to 3".
  if (heading.jobs < heading.jobsAsked) {
    out << ": memory lowered " << heading.jobsAsked << " at a time to "
        << heading.jobs;
  }
  out << "\n\n";
  line(titles);
  for (const auto& row : rows) line(row);
  const Counts counts = Count(runs);
  out << "\n"
      << runs.size() << " scenarios: " << counts.passed << " passed, "
      << counts.failed << " failed, " << counts.errors
      << " could not be rehearsed\n";
  // TakeRun leaves a completed run's reason empty, so only failures and errors are listed here.
  for (const ScenarioRun& run : runs) {
    if (!run.reason.empty()) {
      out << "  " << run.name << ": " << Verdict(run) << ": " << run.reason
          << "\n";
    }
  }
  PrintGroups(GroupFleet(runs), out);
}

void PrintFleetJson(const FleetHeading& heading,
                    const std::vector<ScenarioRun>& runs, std::ostream& out) {
  const Counts counts = Count(runs);
  std::string text;
  JsonWriter json(&text);
  // clang-format off
  json.BeginObject();
  WriteVersionMembers(&json);
  json.Key("container").String(heading.container)
      .Key("scenarioList").String(heading.scenarios)
      .Key("listed").Number(heading.listed)
      .Key("shard").BeginObject()
          .Key("index").Number(heading.shardIndex)
          .Key("count").Number(heading.shardCount)
      .EndObject()
      .Key("jobs").Number(heading.jobs)
      .Key("memory").BeginObject()
          .Key("available").Number(heading.memoryAvailable)
          .Key("perDevice").Number(heading.memoryPerDevice)
          .Key("fit").Number(heading.memoryFit)
          .Key("jobsAsked").Number(heading.jobsAsked)
          .Key("lowered").Bool(heading.jobs < heading.jobsAsked)
      .EndObject()
      .Key("passed").Number(counts.passed)
      .Key("failed").Number(counts.failed)
      .Key("errors").Number(counts.errors);
  // clang-format on
  GroupsJson(GroupFleet(runs), &json);
  json.Key("scenarios").BeginArray();
  // Generic because the optionals hold different number types. Writing null keeps the key present,
  // so a reader can tell an unknown value from 0.
  const auto optional = [&json](const auto& value) {
    if (value) {
      json.Number(*value);
    } else {
      json.Null();
    }
  };
  for (const ScenarioRun& run : runs) {
    json.BeginObject()
        .Key("name")
        .String(run.name)
        .Key("verdict")
        .String(Verdict(run))
        .Key("toolExit")
        .Number(run.toolExit)
        .Key("exitStatus");
    // The Key before each of these calls is still waiting for its value, so nothing may be written
    // in between.
    optional(run.runnerExit);
    json.Key("validatorStatus");
    optional(run.validatorStatus);
    json.Key("validatorTimedOut").Bool(run.validatorTimedOut);
    json.Key("rootFreeBefore");
    optional(run.freeBefore);
    json.Key("rootFreeAfter");
    optional(run.freeAfter);
    // Raw, because Seconds returns text and String would make it a quoted string instead of a
    // number.
    json.Key("seconds").Raw(Seconds(run.elapsed));
    json.Key("reason").String(run.reason);
    // The scenario's own rehearse object, as rehearse --json prints it.
    json.Key("report");
    // TakeRun clears reportJson unless it parses as an object; that check is what lets the text go
    // in raw without breaking the JSON around it.
    if (run.reportJson.empty()) {
      json.Null();
    } else {
      json.Raw(run.reportJson);
    }
    json.EndObject();
  }
  json.EndArray().EndObject();
  out << text << "\n";
}

// False with *error when the report could not be written, in which case an old report at the path
// is removed if possible.
bool WriteJunit(const std::string& path, const FleetHeading& heading,
                const std::vector<ScenarioRun>& runs, std::string* error) {
  const Counts counts = Count(runs);
  std::chrono::milliseconds total{0};
  // The sum of the runs' own times, not the time that passed: two runs of 30 seconds side by side
  // count as 60.
  for (const ScenarioRun& run : runs) total += run.elapsed;
  const std::string suite = XmlText("rehearse " + heading.container);
  // CI tells test cases apart by classname and name: the container's file
  // name keeps apart the cases of two containers on one list, where its
  // path would differ between two checkouts of the same build.
  const std::string::size_type slash = heading.container.rfind('/');
  const std::string classname =
      XmlText(slash == std::string::npos ? heading.container
                                         : heading.container.substr(slash + 1));
  // Shared by both the outer and the inner element, as the file holds just one suite.
  const std::string numbers = " tests=\"" + std::to_string(runs.size()) +
                              "\" failures=\"" + std::to_string(counts.failed) +
                              "\" errors=\"" + std::to_string(counts.errors) +
                              "\" time=\"" + Seconds(total) + "\"";
  // Only the value is escaped; the name goes in as it is, so it must be a plain literal.
  const auto property = [](const char* name, const std::string& value) {
    return std::string("        <property name=\"") + name + "\" value=\"" +
           XmlText(value) + "\"/>\n";
  };
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<testsuites name=\"" + suite + "\"" + numbers + ">\n";
  xml += "  <testsuite name=\"" + suite + "\"" + numbers + " skipped=\"0\">\n";
  for (const ScenarioRun& run : runs) {
    xml += "    <testcase classname=\"" + classname + "\" name=\"" +
           XmlText(run.name) + "\" time=\"" + Seconds(run.elapsed) + "\">\n";
    xml += "      <properties>\n" + property("toolVersion", kToolVersion) +
           property("toolCommit", kToolCommit) +
           property("containerMd5", heading.containerMd5) +
           property("upgraderMd5", run.upgraderMd5) +
           property("shard", std::to_string(heading.shardIndex) + "/" +
                                 std::to_string(heading.shardCount)) +
           property("group", GroupName(run.group)) + "      </properties>\n";
    // A CI page shows the body of a failure where it shows the failure, and
    // the output only on request: the reason and the whole report go there.
    const auto bad = [&](const char* tag, const char* type) {
      // The reason is repeated in the body because an XML parser turns line breaks in an attribute
      // into spaces, while the body keeps them.
      std::string body = run.reason;
      if (!run.report.empty()) body += "\n\n" + run.report;
      xml += std::string("      <") + tag + " type=\"" + type +
             "\" message=\"" + XmlText(run.reason) + "\">" + XmlText(body) +
             "</" + tag + ">\n";
    };
    // The same split as in Count, so the failure and error elements match the numbers stated on
    // the suite.
    if (run.toolExit == kRehearseNotCompleted) {
      bad("failure", "not completed");
    } else if (run.toolExit != kRehearseCompleted) {
      bad("error", "cannot rehearse");
    }
    xml += "      <system-out>" + XmlText(run.report) + "</system-out>\n";
    if (!run.err.empty()) {
      xml += "      <system-err>" + XmlText(run.err) + "</system-err>\n";
    }
    xml += "    </testcase>\n";
  }
  xml += "  </testsuite>\n</testsuites>\n";
  if (ReplaceFile(
          path, 0644, nullptr,
          [&xml](int fd, const std::string& label, std::string* why) {
            if (base::WriteAll(fd, xml)) return true;
            *why = base::SysError("Couldn't write " + label);
            return false;
          },
          error)) {
    return true;
  }
  // An old report must not stay to be published again as this run's. What
  // ReplaceFile would not replace (a FIFO, a directory) is no report, and
  // is left alone.
  struct stat st;
  // lstat looks at a link itself, and unlink removes the link and not its target. A file that is
  // already gone (ENOENT) is the wanted result, and any other trouble is added after the first
  // error, which stays in front.
  if (lstat(path.c_str(), &st) == 0 &&
      (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) &&
      unlink(path.c_str()) != 0 && errno != ENOENT) {
    *error += "; " + base::SysError("remove " + path);
  }
  // Still false when the old report was removed, since the new one was not written.
  return false;
}

// Produces a suite of one test case named after the list file, with 0 failures and 1 error, whose
// message is `why`.
bool WriteJunitError(const std::string& path, const FleetHeading& heading,
                     const std::string& why, std::string* error) {
  ScenarioRun list;
  list.name = heading.scenarios;
  list.toolExit = kCannotRehearse;
  list.reason = why;
  return WriteJunit(path, heading, {list}, error);
}

}  // namespace tools
}  // namespace vemo
