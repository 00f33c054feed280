/*
 * Runs the built ref_read_md5 through a shell and compares its exit status and whole output line
 * with fixed digests, with md5sum and with the expected open error. The fixture owns a scratch
 * directory, and each test puts a file path there into both the command and the expected text.
 * Paths go into commands unquoted, so they must hold no spaces or shell characters.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/Payload.h"
#include "testing/ScratchDir.h"
#include "testing/Shell.h"
#include "testing/TestFiles.h"

namespace {

using Result = vemo::test::ShellResult;
using vemo::test::Shell;

class RefReadMd5 : public ::testing::Test {
 protected:
  // Writes bytes to a file in the test directory and returns its path.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = scratch_.File(name);
    vemo::test::WriteFile(path, bytes);
    return path;
  }

  vemo::test::ScratchDir scratch_;
  // Must stay declared after scratch_, since members are initialised in declaration order.
  const std::string dir_ = scratch_.Path();
};

TEST_F(RefReadMd5, KnownDigests) {
  struct Case {
    const char* text;
    const char* digest;
  };
  // RFC 1321, appendix A.5.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    // All cases reuse one name, so each write must replace the previous text.
    const std::string path = Write("known", c.text);
    Result result = Shell(std::string("'") + REF_READ_MD5_PATH + "' " + path);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string(c.digest) + "  " + path + "\n");
  }
}

// Sizes around the 1024-byte read: a lost or doubled chunk end shows up as a
// digest different from md5sum's.
TEST_F(RefReadMd5, AgreesWithMd5sumAcrossChunkEnds) {
  // 2048 ends exactly on a read; 3000 leaves 952 bytes after two full ones.
  for (size_t size : {1u, 1023u, 1024u, 1025u, 2048u, 3000u, 70000u}) {
    SCOPED_TRACE(size);
    const std::string path =
        Write("data" + std::to_string(size), vemo::test::Pattern(size));
    Result ours = Shell(std::string("'") + REF_READ_MD5_PATH + "' " + path);
    Result reference = Shell("md5sum " + path);
    EXPECT_EQ(ours.status, 0);
    // Without a working md5sum there is nothing to compare, so the test stops here.
    ASSERT_EQ(reference.status, 0);
    EXPECT_EQ(ours.out, reference.out);
  }
}

TEST_F(RefReadMd5, MissingFileFails) {
  const std::string path = dir_ + "/missing";
  Result result =
      Shell(std::string("'") + REF_READ_MD5_PATH + "' " + path + " 2>&1");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Couldn't open file " + path +
                            ": error: No such file or directory\n");
}

}  // namespace
