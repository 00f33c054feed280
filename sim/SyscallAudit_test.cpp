/*
 * Feeds short hand-written traces to AuditSyscalls and checks which offences it reports. One test
 * judges single lines, each in a trace of its own, so a verdict cannot come from a neighbouring
 * line. The other puts repeated lines of two processes into one trace and checks that the results
 * are merged. The input is plain text, so neither test starts qemu.
 */
#include "sim/SyscallAudit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vemo {
namespace sim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Lines as qemu-arm 7.2 prints them.
TEST(SyscallAuditTest, JudgesEachLineOfATrace) {
  // The statx row and the fstatat64 row with AT_EMPTY_PATH pin down one rule between them: the
  // flag is an offence only in a call the old kernel has. statx passes, flag included.
  const struct {
    const char* line;
    const char* violation;  // empty: none
  } kCases[] = {
      {"7 open(\"/\",O_RDONLY|O_DIRECTORY|O_LARGEFILE) = 4", ""},
      {"7 fstat64(4,0x40800608) = 0", ""},
      {"7 fstatat64(AT_FDCWD,\"/etc\",0x4080,0) = 0", ""},
      {"7 clock_nanosleep(CLOCK_REALTIME,0,{tv_sec = 0},NULL) = 0", ""},
      {"7 gettimeofday(0x40800000,NULL) = 0", ""},
      // musl tries these first and retries with an older call on ENOSYS.
      {"7 statx(4,\"\",AT_EMPTY_PATH,STATX_BASIC_STATS,0x4080) = -1 errno=38",
       ""},
      {"7 clock_gettime64(CLOCK_MONOTONIC,0x40800750) = 0", ""},
      {"7 Unknown syscall 407", ""},
      {"7 Unknown syscall 983045", ""},  // ARM's set_tls
      {"7 Unknown syscall 344", ""},
      // Calls 2.6.35 lacks.
      {"7 accept4(0,0,0,0,8,0) = -1", "accept4: not a call of Linux 2.6.35"},
      {"7 getrandom(0x8dc24,4,1) = 4", "getrandom: not a call of Linux 2.6.35"},
      {"7 Unknown syscall 398", "syscall 398: not a call of Linux 2.6.35"},
      {"7 Unknown syscall 412", "syscall 412: not a call of Linux 2.6.35"},
      // Flags 2.6.35 rejects in calls it has.
      {"7 fstatat64(4,\"\",0x4080,AT_EMPTY_PATH) = 0",
       "fstatat64 with AT_EMPTY_PATH: a flag Linux 2.6.35 rejects"},
      {"7 openat(AT_FDCWD,\"/x\",O_RDONLY|O_PATH) = 3",
       "openat with O_PATH: a flag Linux 2.6.35 rejects"},
      // Not calls at all.
      {"--- SIGCHLD {si_signo=SIGCHLD} ---", ""},
      {"7 exit_group(0)", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    const SyscallAudit audit = AuditSyscalls(std::string(c.line) + "\n");
    if (*c.violation == '\0') {
      EXPECT_THAT(audit.violations, IsEmpty());
    } else {
      // ElementsAre demands exactly one text, so a line reported twice, once for its call and once
      // for its flag, would fail here.
      EXPECT_THAT(audit.violations, ElementsAre(c.violation));
    }
  }
}

TEST(SyscallAuditTest, ListsEachCallAndOffenceOnce) {
  const SyscallAudit audit = AuditSyscalls(
      "7 getrandom(0x8dc24,4,1) = 4\n"
      "7 read(3,0x4080,1024) = 1024\n"
      "8 read(3,0x4080,1024) = 0\n"
      "8 getrandom(0x8dc24,4,1) = 4\n"
      "8 Unknown syscall 398\n");
  // Process number and result do not tell calls apart: the two reads return 1024 and 0 and still
  // give one entry.
  EXPECT_THAT(audit.calls, ElementsAre("getrandom", "read", "syscall 398"));
  EXPECT_THAT(audit.violations,
              ElementsAre("getrandom: not a call of Linux 2.6.35",
                          "syscall 398: not a call of Linux 2.6.35"));
}

}  // namespace
}  // namespace sim
}  // namespace vemo
