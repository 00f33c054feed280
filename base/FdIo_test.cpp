/*
 * Drives the write and read loops against real kernel descriptors, so short transfers, end of file
 * and errors come from the system and not from a fake. Pipes carry the data cases, with a second
 * thread writing where the reader has to block. Closing a pipe's write end is what signals the end
 * of the file. The failure cases compare errno, and the last test checks how such an error number
 * becomes text.
 */
#include "base/FdIo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "testing/Payload.h"

namespace vemo {
namespace base {
namespace {

struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
  ScopedFd read;
  ScopedFd write;
};

// Many times a pipe's buffer: the writer is cut short and the reader gets
// the bytes in pieces, and neither may lose or repeat any.
TEST(FdIoTest, LargeTransferThroughAPipeArrivesWhole) {
  Pipe p;
  const std::string sent = test::Pattern(1u << 20);
  bool wrote = false;
  std::thread writer([&] {
    wrote = WriteAll(p.write.get(), sent);
    // Without this close the reader, which asks for one byte more than is sent, would wait for
    // ever and the join below would not be reached.
    p.write.reset();
  });
  std::string received(sent.size() + 1, 'x');
  std::size_t got = 0;
  EXPECT_TRUE(ReadFully(p.read.get(), &received[0], received.size(), &got));
  // The join also orders the writer's store to `wrote` before the check that reads it.
  writer.join();
  EXPECT_TRUE(wrote);
  ASSERT_EQ(got, sent.size()) << "the end of the file ends the read";
  received.resize(got);
  EXPECT_TRUE(received == sent);
}

TEST(FdIoTest, ReadFullyAtTheEndOfAFileIsAShortSuccess) {
  Pipe p;
  ASSERT_TRUE(WriteAll(p.write.get(), "12345"));
  p.write.reset();
  char buffer[10];
  std::size_t got = 99;
  EXPECT_TRUE(ReadFully(p.read.get(), buffer, sizeof buffer, &got));
  EXPECT_EQ(got, 5u);
  EXPECT_TRUE(ReadFully(p.read.get(), buffer, sizeof buffer, &got));
  EXPECT_EQ(got, 0u);
}

void Ignore(int) {}

// A signal whose handler does not restart system calls makes a blocked read
// fail with EINTR; the loop reads on.
TEST(FdIoTest, ReadFullyContinuesAfterAnInterruptedRead) {
  struct sigaction action = {};
  struct sigaction saved = {};
  action.sa_handler = Ignore;  // no SA_RESTART
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
  Pipe p;
  // The signal has to reach the thread blocked in read, so its id is taken here and not inside the
  // writer.
  const pthread_t reader = pthread_self();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(WriteAll(p.write.get(), "late"));
  });
  // Exactly the length of "late": the read ends on a full buffer, since the write end is still
  // open.
  char buffer[4];
  std::size_t got = 0;
  EXPECT_TRUE(ReadFully(p.read.get(), buffer, sizeof buffer, &got));
  writer.join();
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_EQ(std::string(buffer, got), "late");
}

struct FailureCase {
  const char* name;
  std::function<int()> open;  // the descriptor to fail on
  int expected;
};

TEST(FdIoTest, FailuresReportTheirErrno) {
  Pipe closedReader;
  closedReader.read.reset();
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process before
  // write can return EPIPE.
  signal(SIGPIPE, SIG_IGN);
  const FailureCase cases[] = {
      {"a full device", [] { return open("/dev/full", O_WRONLY); }, ENOSPC},
      {"a read-only descriptor", [] { return open("/dev/null", O_RDONLY); },
       EBADF},
      {"a pipe nobody reads", [&] { return dup(closedReader.write.get()); },
       EPIPE},
  };
  for (const FailureCase& c : cases) {
    ScopedFd fd(c.open());
    ASSERT_TRUE(fd.valid()) << c.name;
    errno = 0;
    EXPECT_FALSE(WriteAll(fd.get(), test::Pattern(100000))) << c.name;
    EXPECT_EQ(errno, c.expected) << c.name;
  }
  signal(SIGPIPE, SIG_DFL);

  ScopedFd writeOnly(open("/dev/null", O_WRONLY));
  char buffer[4];
  std::size_t got = 99;
  EXPECT_FALSE(ReadFully(writeOnly.get(), buffer, sizeof buffer, &got));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(got, 0u);
}

TEST(SysErrorTest, NamesTheOperationThenTheSystemsText) {
  errno = ENOENT;
  EXPECT_EQ(SysError("mkdir /x"), "mkdir /x: error: No such file or directory");
  // errno differs from the argument, so the text shows that the number passed in wins.
  errno = ENOENT;
  EXPECT_EQ(SysError("open /y", EACCES), "open /y: error: Permission denied");
}

}  // namespace
}  // namespace base
}  // namespace vemo
