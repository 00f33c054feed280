#include "base/RemoveTree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/ScratchDir.h"
#include "testing/TestFiles.h"

namespace vemo {
namespace base {
namespace {

// A tree of files, empty and full directories, a FIFO and links that point
// out of it: the tree goes, and what its links point to stays.
TEST(RemoveTreeTest, RemovesTheTreeButNothingItsLinksPointTo) {
  test::ScratchDir scratch;
  const std::string outside = scratch.File("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  test::WriteFile(outside + "/kept", "kept");

  const std::string tree = scratch.File("tree");
  for (const char* dir : {"", "/a", "/a/b", "/a/b/c", "/empty"}) {
    ASSERT_EQ(mkdir((tree + dir).c_str(), 0755), 0) << dir;
  }
  test::WriteFile(tree + "/top", "1");
  test::WriteFile(tree + "/a/b/c/deep", "2");
  ASSERT_EQ(mkfifo((tree + "/a/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/to-dir").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/kept").c_str(), (tree + "/to-file").c_str()),
            0);
  ASSERT_EQ(symlink("/nowhere", (tree + "/dangling").c_str()), 0);

  RemoveTree(tree);

  EXPECT_FALSE(test::Exists(tree));
  EXPECT_EQ(test::ReadFile(outside + "/kept"), "kept");
  EXPECT_EQ(scratch.Entries(), std::vector<std::string>{"outside"});
}

// A path that is a link to a directory: the link goes, the directory stays.
TEST(RemoveTreeTest, ALinkGivenAsThePathIsRemovedNotFollowed) {
  test::ScratchDir scratch;
  const std::string dir = scratch.File("dir");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  test::WriteFile(dir + "/kept", "kept");
  ASSERT_EQ(symlink(dir.c_str(), scratch.File("link").c_str()), 0);

  RemoveTree(scratch.File("link"));

  EXPECT_EQ(scratch.Entries(), std::vector<std::string>{"dir"});
  EXPECT_EQ(test::ReadFile(dir + "/kept"), "kept");
}

}  // namespace
}  // namespace base
}  // namespace vemo
