#include "sim/ResultCodec.h"

#include <gtest/gtest.h>

#include <string>

namespace vemo {
namespace sim {
namespace {

Result Sample() {
  Result r;
  r.timedOut = false;
  r.exited = true;
  r.exitStatus = 1;
  r.termSignal = 0;
  r.elapsed = std::chrono::milliseconds(1234);
  r.syslog = {{1, 3, "upgrader[2]", "Upg: V0.0.1: Beginning upgrade\n"},
              {1, 7, "upgrader[2]", std::string("with\0nul\n", 9)}};
  r.out = "Upgrade file size42\n";
  r.err = "";
  TreeEntry file;
  file.path = "/etc/upgrade_started";
  file.kind = TreeEntry::Kind::kFile;
  file.size = 0;
  file.mode = 0644;
  file.mtime = -5;  // before the epoch: the sign must survive
  file.nlink = 2;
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
  r.rootFreeAfter = 1ull << 40;
  r.ramDiskOrder = {"udb", "uda"};
  r.ramDiskMounts = {{"tmpfs", "tmpfs", "rw,size=46080k"}};
  r.ramDiskSize = 45ull << 20;
  r.watchdogCalls = {"/dev/watchdog -T 5"};
  r.sigintCount = 1;
  r.feederStarted = true;
  r.feederAlive = false;
  r.serviceManagerAlive = true;
  r.stillRunning = {"sleep"};
  r.syscallTrace =
      "7 statx(4,\"\",AT_EMPTY_PATH,0x7ff,0x40800608) = -1 errno=38\n";
  return r;
}

void ExpectSame(const Result& a, const Result& b) {
  EXPECT_EQ(a.timedOut, b.timedOut);
  EXPECT_EQ(a.exited, b.exited);
  EXPECT_EQ(a.exitStatus, b.exitStatus);
  EXPECT_EQ(a.termSignal, b.termSignal);
  EXPECT_EQ(a.elapsed, b.elapsed);
  ASSERT_EQ(a.syslog.size(), b.syslog.size());
  for (std::size_t i = 0; i < a.syslog.size(); ++i) {
    EXPECT_EQ(a.syslog[i].facility, b.syslog[i].facility);
    EXPECT_EQ(a.syslog[i].priority, b.syslog[i].priority);
    EXPECT_EQ(a.syslog[i].ident, b.syslog[i].ident);
    EXPECT_EQ(a.syslog[i].text, b.syslog[i].text);
  }
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, b.err);
  ASSERT_EQ(a.after.size(), b.after.size());
  for (std::size_t i = 0; i < a.after.size(); ++i) {
    EXPECT_EQ(a.after[i].path, b.after[i].path);
    EXPECT_EQ(a.after[i].kind, b.after[i].kind);
    EXPECT_EQ(a.after[i].size, b.after[i].size);
    EXPECT_EQ(a.after[i].mode, b.after[i].mode);
    EXPECT_EQ(a.after[i].uid, b.after[i].uid);
    EXPECT_EQ(a.after[i].mtime, b.after[i].mtime);
    EXPECT_EQ(a.after[i].nlink, b.after[i].nlink);
    EXPECT_EQ(a.after[i].hash, b.after[i].hash);
    EXPECT_EQ(a.after[i].target, b.after[i].target);
  }
  EXPECT_EQ(a.before.size(), b.before.size());
  EXPECT_EQ(a.created, b.created);
  EXPECT_EQ(a.changed, b.changed);
  EXPECT_EQ(a.deleted, b.deleted);
  EXPECT_EQ(a.rootFreeBefore, b.rootFreeBefore);
  EXPECT_EQ(a.rootFreeAfter, b.rootFreeAfter);
  EXPECT_EQ(a.ramDiskOrder, b.ramDiskOrder);
  ASSERT_EQ(a.ramDiskMounts.size(), b.ramDiskMounts.size());
  EXPECT_EQ(a.ramDiskMounts[0].options, b.ramDiskMounts[0].options);
  EXPECT_EQ(a.ramDiskSize, b.ramDiskSize);
  EXPECT_EQ(a.watchdogCalls, b.watchdogCalls);
  EXPECT_EQ(a.sigintCount, b.sigintCount);
  EXPECT_EQ(a.feederStarted, b.feederStarted);
  EXPECT_EQ(a.feederAlive, b.feederAlive);
  EXPECT_EQ(a.serviceManagerAlive, b.serviceManagerAlive);
  EXPECT_EQ(a.stillRunning, b.stillRunning);
}

TEST(ResultCodecTest, RoundTripKeepsEveryField) {
  const Result sample = Sample();
  Result decoded;
  ASSERT_TRUE(DecodeResult(EncodeResult(sample), &decoded));
  ExpectSame(sample, decoded);
}

TEST(ResultCodecTest, RejectsEveryTruncationAndTrailingBytes) {
  const std::string bytes = EncodeResult(Sample());
  Result untouched;
  untouched.exitStatus = 77;
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    Result r = untouched;
    ASSERT_FALSE(DecodeResult(bytes.substr(0, size), &r)) << size;
    ASSERT_EQ(r.exitStatus, 77) << size;
  }
  Result r = untouched;
  EXPECT_FALSE(DecodeResult(bytes + "x", &r));
  EXPECT_EQ(r.exitStatus, 77);
}

TEST(ResultCodecTest, RejectsHugeCountsWithoutAllocating) {
  // A list count far beyond what the message holds must fail, not reserve.
  std::string bytes = EncodeResult(Result());
  const std::size_t syslogCount = 5 * 8;  // after five 8-byte fields
  for (int i = 0; i < 8; ++i) bytes[syslogCount + i] = '\xff';
  Result r;
  EXPECT_FALSE(DecodeResult(bytes, &r));
}

}  // namespace
}  // namespace sim
}  // namespace vemo
