#include "base/ScopedFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vemo {
namespace base {
namespace {

// Nothing else in these tests opens descriptors, so a number that was closed
// stays unused until the next pipe().
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Both ends of a fresh pipe; the test hands them to holders or closes them.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe(ends), 0); }
  int ends[2] = {-1, -1};
};

TEST(ScopedFdTest, HoldsNothingByDefaultOrForANegativeDescriptor) {
  ScopedFd none;
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.get(), -1);
  ScopedFd failed(-1);
  EXPECT_FALSE(failed.valid());
  EXPECT_EQ(failed.release(), -1);
}

TEST(ScopedFdTest, ClosesWhatItHoldsAtTheEndOfItsScope) {
  Pipe p;
  {
    ScopedFd read(p.ends[0]);
    ScopedFd write(p.ends[1]);
    EXPECT_TRUE(read.valid());
    EXPECT_EQ(read.get(), p.ends[0]);
    EXPECT_TRUE(IsOpen(p.ends[0]));
  }
  EXPECT_FALSE(IsOpen(p.ends[0]));
  EXPECT_FALSE(IsOpen(p.ends[1]));
}

TEST(ScopedFdTest, ReleaseHandsTheDescriptorBackOpen) {
  Pipe p;
  int released = -1;
  {
    ScopedFd read(p.ends[0]);
    ScopedFd write(p.ends[1]);
    released = read.release();
    EXPECT_FALSE(read.valid());
    EXPECT_EQ(read.get(), -1);
  }
  EXPECT_EQ(released, p.ends[0]);
  EXPECT_TRUE(IsOpen(p.ends[0]));
  EXPECT_FALSE(IsOpen(p.ends[1]));
  EXPECT_EQ(close(p.ends[0]), 0);
}

TEST(ScopedFdTest, ResetClosesTheOldDescriptorAndTakesTheNew) {
  Pipe p;
  ScopedFd fd(p.ends[0]);
  fd.reset(p.ends[1]);
  EXPECT_FALSE(IsOpen(p.ends[0]));
  EXPECT_TRUE(IsOpen(p.ends[1]));
  EXPECT_EQ(fd.get(), p.ends[1]);
  fd.reset();
  EXPECT_FALSE(IsOpen(p.ends[1]));
  EXPECT_FALSE(fd.valid());
}

TEST(ScopedFdTest, MovingHandsOverOwnershipOnce) {
  Pipe p;
  {
    ScopedFd first(p.ends[0]);
    ScopedFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), p.ends[0]);

    ScopedFd third(p.ends[1]);
    // Assigning over `third` closes the write end it held.
    third = std::move(second);
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(third.get(), p.ends[0]);
    EXPECT_FALSE(IsOpen(p.ends[1]));
    EXPECT_TRUE(IsOpen(p.ends[0]));
  }
  EXPECT_FALSE(IsOpen(p.ends[0]));
}

}  // namespace
}  // namespace base
}  // namespace vemo
