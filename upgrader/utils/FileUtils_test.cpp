/*
 * Tests the path helpers against real objects in a scratch directory, and the saturating product
 * on plain numbers. The fixture makes a file, a directory, a link to each and a dangling link
 * before a test body runs, and several tests then walk a table of names and expected answers.
 * Helpers that can print diagnostics are called through Printing twice, silent and verbose: the
 * answer has to be the same both times and the text has to match exactly. Size and free-space
 * variables start with a marker value, which shows whether a failed call left them untouched.
 */
#include "upgrader/utils/FileUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testing/ScratchDir.h"

namespace vemo {
namespace upgrader {
namespace utils {
namespace {

// Calls `query` with standard output captured at the descriptor, so that
// what the helpers print is seen however they print it; returns its answer
// and puts what it printed in *printed.
template <typename Query>
bool Printing(Query query, std::string* printed) {
  ::testing::internal::CaptureStdout();
  // Held in a local because the capture has to be ended after the query and before the return.
  const bool answer = query();
  *printed = ::testing::internal::GetCapturedStdout();
  return answer;
}

// A scratch directory holding one object of every kind the helpers tell
// apart. Removed again with everything in it.
class FileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream closes within this statement, so the five bytes are in the file before
    // a test asks for its size.
    ASSERT_TRUE(std::ofstream(P("file")) << "hello");
    ASSERT_EQ(chmod(P("file").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
    // The umask may take bits from the mode given to mkdir. The chmod sets exactly 0755, which the
    // printed mode 16877 and the "dir" row of VerifyPermissions depend on.
    ASSERT_EQ(chmod(P("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink(P("file").c_str(), P("file-link").c_str()), 0);
    ASSERT_EQ(symlink(P("dir").c_str(), P("dir-link").c_str()), 0);
    // Nothing creates "nowhere", so stat fails on this link while lstat and readlink succeed.
    ASSERT_EQ(symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  // Sets access time (times[0]) and modification time (times[1]) to the same second. A failing
  // ASSERT leaves only this helper; the calling test carries on.
  void SetMtime(const std::string& name, std::int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, P(name).c_str(), times, 0), 0);
  }

  // Has to stay declared before dir_, whose initialiser reads its path: members are built in
  // declaration order.
  test::ScratchDir scratch_;
  const std::string dir_ = scratch_.Path();
};

// A link to a file counts as a file and as a link, because FileExists and FileSize follow links
// and LinkExists does not. The dangling link is a link and nothing else.
TEST_F(FileUtilsTest, KindsSizesAndLinkExplanations) {
  struct Row {
    const char* name;
    bool file, directory, link;
    const char* verboseLine;  // what LinkExists(verbose) writes; "" for none
  };
  // 33188 is 0100644 and 16877 is 040755, the whole mode in signed decimal.
  const Row rows[] = {
      {"file", true, false, false, "Link @ has mode 33188\n"},
      {"dir", false, true, false, "Link @ has mode 16877\n"},
      {"file-link", true, false, true, ""},
      {"dir-link", false, true, true, ""},
      {"dangling", false, false, true, ""},
      {"missing", false, false, false, "Unable to lstat @\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = P(row.name);
    EXPECT_EQ(FileExists(path), row.file);
    EXPECT_EQ(DirectoryExists(path), row.directory);

    // Differs from 5, the length of "hello", so a FileSize that wrote its result on failure would
    // be noticed.
    unsigned int size = 777;
    EXPECT_EQ(FileSize(path, size), row.file);
    EXPECT_EQ(size, row.file ? 5u : 777u);

    std::string printed;
    EXPECT_EQ(Printing([&] { return LinkExists(path, false); }, &printed),
              row.link);
    EXPECT_EQ(printed, "");
    std::string expected = row.verboseLine;
    // The scratch path is known only at run time, so the table writes '@' for it. Texts without
    // one are compared as they stand.
    const auto at = expected.find('@');
    if (at != std::string::npos) expected.replace(at, 1, path);
    EXPECT_EQ(Printing([&] { return LinkExists(path, true); }, &printed),
              row.link);
    EXPECT_EQ(printed, expected);
  }
}

// Whether the kernel is one of the device's old ones, which has only the
// 32-bit time calls: times past 2038 can be neither set nor read there.
bool OldKernel() {
  struct utsname name;
  // When uname fails the answer is false, and the time past 2038 is tried.
  return uname(&name) == 0 && std::strncmp(name.release, "2.", 2) == 0;
}

TEST_F(FileUtilsTest, ModificationTimes) {
  // The last second a 32-bit time holds, and 2100-01-01 past it, where the
  // kernel can carry it.
  std::vector<std::int64_t> times = {2147483647};
  if (!OldKernel()) times.push_back(4102444800);
  for (std::int64_t seconds : times) {
    SCOPED_TRACE(seconds);
    SetMtime("file", seconds);
    EXPECT_EQ(FileModificationTime(P("file")), seconds);
    // The query goes through the link, so the file's time is expected and not the time the link
    // was made.
    EXPECT_EQ(FileModificationTime(P("file-link")), seconds);
  }
  ASSERT_TRUE(std::ofstream(P("epoch")) << "x");
  // A file really dated 0 gives the same answer as the two failing queries below.
  SetMtime("epoch", 0);
  EXPECT_EQ(FileModificationTime(P("epoch")), 0);
  EXPECT_EQ(FileModificationTime(P("missing")), 0);
  EXPECT_EQ(FileModificationTime(P("dangling")), 0);
}

TEST_F(FileUtilsTest, FileSizeAtTheThirtyTwoBitLimit) {
  // Sparse files: no disk space is used for their length.
  struct Row {
    const char* name;
    // The last two rows need a 64-bit off_t; with a narrower one their lengths would not compile
    // inside the braces.
    off_t length;
    bool result;
  };
  // Cut to 32 bits, 4294967296 would become 0 and 6442450944 would become 2147483648, both
  // believable sizes, so the helper has to refuse them.
  const Row rows[] = {
      {"empty", 0, true},
      {"largest", 4294967295, true},
      {"too-large", 4294967296, false},
      {"far-too-large", 6442450944, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // truncate does not create a file, so an empty one is made first and then stretched to the
    // length.
    ASSERT_TRUE(std::ofstream(P(row.name)));
    ASSERT_EQ(truncate(P(row.name).c_str(), row.length), 0);
    unsigned int size = 777;
    EXPECT_EQ(FileSize(P(row.name), size), row.result);
    // The "empty" row expects 0 instead of the marker, which shows that a size of zero is written
    // too.
    EXPECT_EQ(size, row.result ? static_cast<unsigned int>(row.length) : 777u);
  }
}

TEST_F(FileUtilsTest, SetPermissions) {
  struct stat st;
  EXPECT_TRUE(SetPermissions(P("file"), 0600));
  ASSERT_EQ(stat(P("file").c_str(), &st), 0);
  // The mask is wider than 0777 so that set-id and sticky bits are compared as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Bits above 0777 are handed through unchanged.
  EXPECT_TRUE(SetPermissions(P("file"), 04711));
  ASSERT_EQ(stat(P("file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04711u);

  EXPECT_FALSE(SetPermissions(P("missing"), 0644));
  // chmod follows links, so a dangling link fails just as a missing path does.
  EXPECT_FALSE(SetPermissions(P("dangling"), 0644));
}

TEST_F(FileUtilsTest, VerifyPermissions) {
  struct Row {
    const char* name;
    unsigned int actualMode;  // set on "file" first; 0 leaves it alone
    unsigned int expected;
    bool result;
    const char* verboseText;
  };
  // The messages print modes in decimal: 0644 is 420, 0755 is 493 and 04755 is 2541.
  const Row rows[] = {
      {"file", 0644, 0755, false,
       "Expected permissions 493\nActual permissions 420\n"},
      {"file", 0755, 0755, true, ""},
      {"file-link", 0640, 0640, true, ""},
      // Set-id and sticky bits are not permission bits on either side.
      {"file", 04755, 0755, true, ""},
      {"file", 0755, 04755, false,
       "Expected permissions 2541\nActual permissions 493\n"},
      {"dir", 0, 0755, true, ""},
      {"missing", 0, 0644, false, "Unable to stat @\n"},
      {"dangling", 0, 0644, false, "Unable to stat @\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " expected " +
                 std::to_string(row.expected));
    // The mode goes on "file" even for the "file-link" row, whose query ends up there. It outlasts
    // the row, so each row that reads this file sets its own mode.
    if (row.actualMode != 0) {
      ASSERT_EQ(chmod(P("file").c_str(), row.actualMode), 0);
    }
    const std::string path = P(row.name);
    std::string printed;
    EXPECT_EQ(
        Printing([&] { return VerifyPermissions(path, row.expected, false); },
                 &printed),
        row.result);
    EXPECT_EQ(printed, "");
    std::string expected = row.verboseText;
    const auto at = expected.find('@');
    if (at != std::string::npos) expected.replace(at, 1, path);
    EXPECT_EQ(
        Printing([&] { return VerifyPermissions(path, row.expected, true); },
                 &printed),
        row.result);
    EXPECT_EQ(printed, expected);
  }
}

TEST_F(FileUtilsTest, VerifyLink) {
  // Lengths around the 64-byte buffer VerifyLink starts with. 63 fits with room to spare; 64 fills
  // it and 65 is cut to 64, so both are read again with 128 bytes; 200 needs 64, 128 and then 256.
  const std::string t63(63, 'a'), t64(64, 'b'), t65(65, 'c'), t200(200, 'd');
  // symlink stores the text as given and does not need the target to exist, so the trailing slash
  // and the leading "./" survive for the comparison.
  ASSERT_EQ(symlink("target/", P("slash").c_str()), 0);
  ASSERT_EQ(symlink("./file", P("relative").c_str()), 0);
  ASSERT_EQ(symlink(t63.c_str(), P("l63").c_str()), 0);
  ASSERT_EQ(symlink(t64.c_str(), P("l64").c_str()), 0);
  ASSERT_EQ(symlink(t65.c_str(), P("l65").c_str()), 0);
  ASSERT_EQ(symlink(t200.c_str(), P("l200").c_str()), 0);

  struct Row {
    const char* name;
    std::string expected;
    bool result;
    std::string verboseText;  // '@' stands for the link's path
  };
  // "./file", "file" and the full path lead to the same object, yet the link holding the first has
  // to be refused for the other two.
  const std::vector<Row> rows = {
      {"file-link", P("file"), true, ""},
      {"slash", "target/", true, ""},
      {"slash", "target", false,
       "Current Target is target/\nExpected Target is target\n"},
      {"relative", "file", false,
       "Current Target is ./file\nExpected Target is file\n"},
      {"relative", P("file"), false,
       "Current Target is ./file\nExpected Target is " + P("file") + "\n"},
      {"dangling", P("nowhere"), true, ""},
      {"l63", t63, true, ""},
      {"l64", t64, true, ""},
      {"l65", t65, true, ""},
      {"l200", t200, true, ""},
      // A prefix of a long target is a different target.
      {"l65", t65.substr(0, 64), false,
       "Current Target is " + t65 + "\nExpected Target is " +
           t65.substr(0, 64) + "\n"},
      {"l200", t200.substr(0, 64), false,
       "Current Target is " + t200 + "\nExpected Target is " +
           t200.substr(0, 64) + "\n"},
      {"l64", t64 + "b", false,
       "Current Target is " + t64 + "\nExpected Target is " + t64 + "b\n"},
      {"file", "anything", false, "Unable to read link from @\n"},
      {"dir", "anything", false, "Unable to read link from @\n"},
      {"missing", "anything", false, "Unable to read link from @\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " -> " + row.expected);
    const std::string path = P(row.name);
    std::string printed;
    EXPECT_EQ(Printing([&] { return VerifyLink(path, row.expected, false); },
                       &printed),
              row.result);
    EXPECT_EQ(printed, "");
    std::string expected = row.verboseText;
    const auto at = expected.find('@');
    if (at != std::string::npos) expected.replace(at, 1, path);
    EXPECT_EQ(Printing([&] { return VerifyLink(path, row.expected, true); },
                       &printed),
              row.result);
    EXPECT_EQ(printed, expected);
  }
}

TEST_F(FileUtilsTest, MountFreeSpace) {
  unsigned int free = 12345;
  EXPECT_FALSE(MountFreeSpace(P("missing"), free));
  EXPECT_EQ(free, 12345u);
  // The amount depends on the machine, so only the success of the query is checked here.
  EXPECT_TRUE(MountFreeSpace("/tmp", free));
  EXPECT_TRUE(MountFreeSpace(P("dir"), free));
}

TEST(SaturatedByteCountTest, Products) {
  struct Row {
    std::uint64_t blocks, blockSize;
    unsigned int bytes;
  };
  const std::uint64_t kMax64 = ~std::uint64_t{0};
  // The limit is tested by division. For 65537 x 65535, 4294967295 / 65535 is 65537, which the
  // block count does not exceed, so the product is exact; for 65536 x 65537 the quotient is 65535,
  // which is exceeded, so the result saturates. In 64 bits the last three products would wrap to
  // 0, 1 and 2. The rows with a zero block size also cover the early return that keeps the
  // division from dividing by zero.
  const Row rows[] = {
      {0, 4096, 0},
      {123456, 0, 0},
      {0, kMax64, 0},
      {kMax64, 0, 0},
      {1, 4096, 4096},
      {6400, 4096, 26214400},
      {(1u << 20) - 1, 4096, 4294963200u},
      {1u << 20, 4096, 4294967295u},  // exactly 2^32: first value to saturate
      {4294967295u, 1, 4294967295u},  // the largest exact value
      {1, 4294967295u, 4294967295u},
      {4294967296u, 1, 4294967295u},
      {65537, 65535, 4294967295u},  // (2^16 + 1)(2^16 - 1): exact, not cut
      {65536, 65537, 4294967295u},
      {65535, 65535, 4294836225u},
      // Products that would wrap a 64-bit multiplication back to small values.
      {std::uint64_t{1} << 32, std::uint64_t{1} << 32, 4294967295u},
      {kMax64, kMax64, 4294967295u},
      {(std::uint64_t{1} << 63) + 1, 2, 4294967295u},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.blocks) + " x " +
                 std::to_string(row.blockSize));
    EXPECT_EQ(SaturatedByteCount(row.blocks, row.blockSize), row.bytes);
  }
}

}  // namespace
}  // namespace utils
}  // namespace upgrader
}  // namespace vemo
