/*
 * Checks tree snapshots and their comparison against real files in a scratch directory. Each test
 * builds a small tree with Write and plain system calls, takes a snapshot through Capture, and
 * looks at the entries by index, which works because snapshots are sorted by path. The comparison
 * test takes one snapshot before and one after its edits and passes both to DiffTrees.
 */
#include "sim/FileTree.h"

#include <fcntl.h>
#include <ftw.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testing/Payload.h"
#include "testing/ScratchDir.h"

namespace vemo {
namespace sim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A host temporary directory standing for a device root.
class FileTreeTest : public ::testing::Test {
 protected:
  // The mode counts only when the file is created, and the umask applies to it. Writing to an
  // existing path truncates it in place and keeps its mode and links. A failed ASSERT here leaves
  // this helper, not the calling test.
  void Write(const std::string& path, const std::string& text,
             mode_t mode = 0644) {
    int fd = open((root_ + path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    close(fd);
  }
  // EXPECT is used because ASSERT cannot return from a function with a result; after a failure the
  // caller gets an empty tree.
  std::vector<TreeEntry> Capture(
      const std::vector<std::string>& excluded = {}) {
    std::vector<TreeEntry> tree;
    std::string error;
    EXPECT_TRUE(CaptureTree(root_, excluded, &tree, &error)) << error;
    return tree;
  }

  test::ScratchDir scratch_;
  // Declared after scratch_, since members are initialized in order and this one reads it.
  const std::string root_ = scratch_.Path();
};

TEST_F(FileTreeTest, RecordsKindsSortedAndLeavesOutExcludedSubtrees) {
  ASSERT_EQ(mkdir((root_ + "/etc").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((root_ + "/proc").c_str(), 0755), 0);
  Write("/proc/version", "hidden");
  Write("/etc/fstab", "tmpfs\n", 0600);
  // The target does not exist, so the entry can only come from looking at the link itself.
  ASSERT_EQ(symlink("/nowhere", (root_ + "/dangling").c_str()), 0);

  std::vector<TreeEntry> tree = Capture({"/proc"});
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_EQ(tree[0].path, "/dangling");
  EXPECT_EQ(tree[0].kind, TreeEntry::Kind::kSymlink);
  EXPECT_EQ(tree[0].target, "/nowhere");
  EXPECT_EQ(tree[1].path, "/etc");
  EXPECT_EQ(tree[1].kind, TreeEntry::Kind::kDirectory);
  EXPECT_EQ(tree[1].mode, 0750u);
  EXPECT_EQ(tree[2].path, "/etc/fstab");
  EXPECT_EQ(tree[2].kind, TreeEntry::Kind::kFile);
  EXPECT_EQ(tree[2].size, 6u);
  EXPECT_EQ(tree[2].mode, 0600u);
  // HashFile gives 0 for a file it cannot open, so this shows that the contents were reached.
  EXPECT_NE(tree[2].hash, 0u);
}

// Pairs of contents that differ in ways a careless hash misses: length
// alone, zero bytes, a byte in the partial last word, words swapped, and a
// byte just past the hash's read buffer. Equal contents hash equal.
TEST_F(FileTreeTest, ContentHashTellsCloseContentsApart) {
  // Three bytes longer than the read buffer, so the second read returns just 3 bytes, and the byte
  // flipped below is the middle one of them.
  const std::string big = test::Pattern(256 * 1024 + 3, 1);
  std::string bigChanged = big;
  bigChanged[256 * 1024 + 1] ^= 1;
  const struct {
    std::string a;
    std::string b;
  } cases[] = {
      {"", std::string(1, '\0')},
      {std::string(8, '\0'), std::string(16, '\0')},
      {"0123456789a", "0123456789b"},
      {"AAAAAAAABBBBBBBB", "BBBBBBBBAAAAAAAA"},
      {big, bigChanged},
  };
  for (const auto& c : cases) {
    // Every round overwrites the same three files, so the indexes 0, 1 and 2 stay /a, /b and /c.
    Write("/a", c.a);
    Write("/b", c.b);
    Write("/c", c.a);
    std::vector<TreeEntry> tree = Capture();
    ASSERT_EQ(tree.size(), 3u);
    EXPECT_NE(tree[0].hash, tree[1].hash) << c.a.size() << " " << c.b.size();
    EXPECT_EQ(tree[0].hash, tree[2].hash) << c.a.size();
  }
}

TEST_F(FileTreeTest, DiffSeesEachKindOfChange) {
  ASSERT_EQ(mkdir((root_ + "/d").c_str(), 0755), 0);
  Write("/same", "same");
  Write("/contents", "aaaa");
  Write("/mode", "m");
  Write("/gone", "g");
  Write("/linked", "l");
  ASSERT_EQ(symlink("old", (root_ + "/link").c_str()), 0);
  std::vector<TreeEntry> before = Capture();

  Write("/contents", "bbbb");  // same size, other bytes
  ASSERT_EQ(chmod((root_ + "/mode").c_str(), 0600), 0);
  ASSERT_EQ(unlink((root_ + "/gone").c_str()), 0);
  // The new name raises the link count of "/linked" from 1 to 2, which is why that file is
  // expected among the changed ones although its contents stay the same.
  ASSERT_EQ(link((root_ + "/linked").c_str(), (root_ + "/d/second").c_str()),
            0);
  ASSERT_EQ(unlink((root_ + "/link").c_str()), 0);
  // Both targets are three characters long, so the sizes match and the target text has to tell the
  // links apart.
  ASSERT_EQ(symlink("new", (root_ + "/link").c_str()), 0);
  std::vector<TreeEntry> after = Capture();

  std::vector<std::string> created, changed, deleted;
  DiffTrees(before, after, &created, &changed, &deleted);
  EXPECT_THAT(created, ElementsAre("/d/second"));
  // "/d" got an entry: a directory's own change is not reported for that.
  EXPECT_THAT(changed, ElementsAre("/contents", "/link", "/linked", "/mode"));
  EXPECT_THAT(deleted, ElementsAre("/gone"));

  // The lists still hold the results from above, so this also checks that DiffTrees clears them
  // first.
  DiffTrees(after, after, &created, &changed, &deleted);
  EXPECT_THAT(created, IsEmpty());
  EXPECT_THAT(changed, IsEmpty());
  EXPECT_THAT(deleted, IsEmpty());
}

TEST_F(FileTreeTest, MissingRootIsAnError) {
  // Starts with one entry to show that a failed capture leaves the caller's list as it was.
  std::vector<TreeEntry> tree = {TreeEntry()};
  std::string error;
  EXPECT_FALSE(CaptureTree(root_ + "/absent", {}, &tree, &error));
  EXPECT_NE(error.find(": error: "), std::string::npos) << error;
  EXPECT_EQ(tree.size(), 1u);
}

}  // namespace
}  // namespace sim
}  // namespace vemo
