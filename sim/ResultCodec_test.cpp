/*
 * Checks that the wire format gives back what was put in and refuses damaged input. Sample builds
 * a Result with values that a careless codec would lose, the tests encode and decode it, and Flat
 * turns both sides into lists of text that gtest can compare and print. The rejection tests cut,
 * extend or corrupt encoded bytes and expect false, with the truncation test also checking that
 * the output value was left alone.
 */
#include "sim/ResultCodec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/WireFields.h"

namespace vemo {
namespace sim {
namespace {

// Neighbouring fields of one type get different values where possible, so that a codec that swaps
// two of them fails the comparison.
Result Sample() {
  Result r;
  r.timedOut = false;
  r.exited = true;
  r.exitStatus = 1;
  r.termSignal = 0;
  r.elapsed = std::chrono::milliseconds(1234);
  // The second text needs its explicit length of 9: built from the literal alone it would stop at
  // the NUL and hold only "with".
  r.syslog = {{1, 3, "upgrader[2]", "Upg: V0.0.1: Beginning upgrade\n", 4321,
               true, "upgrader"},
              {1, 7, "upgrader[2]", std::string("with\0nul\n", 9), 4322, false,
               "fs-validator"}};
  r.out = "Upgrade file size42\n";
  r.err = "";
  TreeEntry file;
  file.path = "/etc/upgrade_started";
  file.kind = TreeEntry::Kind::kFile;
  file.size = 0;
  file.mode = 0644;
  file.mtime = -5;  // before the epoch: the sign must survive
  file.nlink = 2;
  // The top bit is set, so a detour through a signed or 32-bit number would show.
  file.hash = 0xfedcba9876543210ull;
  TreeEntry link;
  link.path = "/bin/ls";
  link.kind = TreeEntry::Kind::kSymlink;
  link.target = "busybox";
  r.before = {link};
  r.after = {link, file};
  r.created = {"/etc/upgrade_started"};
  r.deleted = {"/opt/wdfeeder", "/tmp/ramdisk/udfirmware"};
  r.rootFreeBefore = 26214400;
  // 2^40 does not fit in 32 bits.
  r.rootFreeAfter = 1ull << 40;
  r.ramDiskOrder = {"udb", "uda"};
  r.ramDiskMounts = {{"tmpfs", "tmpfs", "rw,size=46080k"}};
  r.ramDiskSize = 45ull << 20;
  r.watchdogCalls = {"/dev/watchdog -T 5"};
  r.refusedWatchdogCalls = {"\"watchdog -x\": not run by the runner"};
  r.deviceMounts = {"tmpfs at /tmp/ramdisk"};
  ExecCall exec;
  exec.pid = 4242;
  exec.parent = -1;
  exec.path = "/bin/sh";
  exec.argv = {"watchdog", "/dev/watchdog", "-T", "5"};
  exec.program = "/bin/busybox";
  exec.arm = true;
  exec.from = "image";
  exec.startedBy = "runner's shell";
  exec.ancestorTraced = true;
  // The default ExecCall puts empty strings and an empty argument list inside a list item.
  r.execs = {exec, ExecCall()};
  r.execsDropped = 7;
  r.execRecordWhy = "why";
  r.programTraced = true;
  r.upgraderMd5 = "0123456789abcdef0123456789abcdef";
  r.sigintCount = 1;
  r.feederStarted = true;
  r.feederAlive = false;
  r.serviceManagerAlive = true;
  r.stillRunning = {"sleep"};
  r.upgrader = "/build/device/bin/upgrader";
  r.emulated = true;
  r.syscallTrace =
      "7 statx(4,\"\",AT_EMPTY_PATH,0x7ff,0x40800608) = -1 errno=38\n";
  return r;
}

// Every field of a wire value as text, nested ones by their path, from the
// same field lists the codec walks: two values compare equal field by
// field, and a failure names the field.
class Flatten {
 public:
  void operator()(const std::string& text) { Add(text); }
  void operator()(std::chrono::milliseconds elapsed) {
    Add(std::to_string(elapsed.count()));
  }
  template <typename T>
  std::enable_if_t<std::is_arithmetic_v<T> || std::is_enum_v<T>> operator()(
      T value) {
    if constexpr (std::is_enum_v<T>) {
      Add(std::to_string(static_cast<int>(value)));
    } else {
      Add(std::to_string(value));
    }
  }
  template <typename Item>
  void operator()(const std::vector<Item>& items) {
    // The count keeps list borders visible: without it, an item that moved from the end of one
    // list to the start of the next would flatten to the same text.
    Add("items " + std::to_string(items.size()));
    for (const Item& item : items) {
      if constexpr (std::is_same_v<Item, std::string>) {
        (*this)(item);
      } else {
        // A struct item is walked by its own field list with this same visitor, so its fields land
        // in the one flat list.
        Fields(item, *this);
      }
    }
  }
  std::vector<std::string> fields;

 private:
  void Add(const std::string& text) {
    // The number is the position in the list, so the first entry reads "0: ..." and a mismatch can
    // be located.
    fields.push_back(std::to_string(fields.size()) + ": " + text);
  }
};

template <typename Value>
std::vector<std::string> Flat(const Value& value) {
  Flatten flatten;
  Fields(value, flatten);
  return flatten.fields;
}

TEST(ResultCodecTest, RoundTripKeepsEveryField) {
  const Result sample = Sample();
  Result decoded;
  ASSERT_TRUE(DecodeResult(EncodeResult(sample), &decoded));
  EXPECT_EQ(Flat(sample), Flat(decoded));
}

TEST(ResultCodecTest, RejectsEveryTruncationAndTrailingBytes) {
  const std::string bytes = EncodeResult(Sample());
  Result untouched;
  untouched.exitStatus = 77;
  // Covers each length from 0 to one byte short; every round starts from a fresh copy, so the 77
  // shows whether that one call wrote to it.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    Result r = untouched;
    ASSERT_FALSE(DecodeResult(bytes.substr(0, size), &r)) << size;
    ASSERT_EQ(r.exitStatus, 77) << size;
  }
  Result r = untouched;
  EXPECT_FALSE(DecodeResult(bytes + "x", &r));
  EXPECT_EQ(r.exitStatus, 77);
}

TEST(ResultCodecTest, InitReportRoundTripKeepsEveryField) {
  InitReport report;
  report.started = true;
  report.exited = false;
  report.value = 9;
  report.feederAlive = true;
  report.serviceManagerAlive = true;
  report.stillRunning = {"sleep", "sh"};
  report.newMounts = {"tmpfs at /etc"};
  report.error = "two\nlines";
  InitReport decoded;
  ASSERT_TRUE(DecodeInitReport(EncodeInitReport(report), &decoded));
  EXPECT_EQ(Flat(report), Flat(decoded));
  const std::string bytes = EncodeInitReport(report);
  // One byte short is enough to be refused, even into a report that was filled before.
  EXPECT_FALSE(DecodeInitReport(bytes.substr(0, bytes.size() - 1), &decoded));
}

TEST(ResultCodecTest, RejectsHugeCountsWithoutAllocating) {
  // A list count far beyond what the message holds must fail, not reserve.
  std::string bytes = EncodeResult(Result());
  // timedOut, exited, exitStatus, termSignal and elapsed take 8 bytes each, so the count of syslog
  // lines starts at byte 40. Eight 0xff bytes make it 2^64-1. A new field ahead of syslog would
  // move this offset.
  const std::size_t syslogCount = 5 * 8;  // after five 8-byte fields
  for (int i = 0; i < 8; ++i) bytes[syslogCount + i] = '\xff';
  Result r;
  EXPECT_FALSE(DecodeResult(bytes, &r));
}

}  // namespace
}  // namespace sim
}  // namespace vemo
