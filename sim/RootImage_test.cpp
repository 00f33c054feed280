/*
 * Writes small tar archives with libarchive, passes them to SurveyRootImage and ExtractRootImage,
 * and checks the resulting tree through plain system calls. A test lists Items, WriteArchive turns
 * them into an archive file, and the fixture's Survey and Extract open that file anew, so the
 * archive has to be written before either is called. Survey fills survey_ and Extract fills
 * summary_, which lets a test compare what was predicted with what was made. The tests with
 * several archives call the two functions directly and give each extraction a tree of its own,
 * beside the shared outside/ folder.
 */
#include "sim/RootImage.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/ScopedFd.h"
#include "testing/ScratchDir.h"

namespace vemo {
namespace sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One entry of an archive written for a test.
struct Item {
  enum class Kind { kFile, kDir, kLink, kHardLink, kCharDevice, kFifo };
  Kind kind;
  std::string name;
  std::string data;  // kFile: the bytes; kLink, kHardLink: the target
  unsigned int mode = 0644;
  // When set, the value serves as the entry's gid too; see WriteArchive.
  std::int64_t uid = -1;  // -1: the test's own uid
  // kFile: a sparse file of this size with `data` as its last bytes.
  std::uint64_t sparseSize = 0;
};

// The members left out of the braces keep their defaults, so the entry gets the test's own owner
// and is not sparse until a caller sets uid or sparseSize on the returned Item.
Item F(const std::string& name, const std::string& data,
       unsigned int mode = 0644) {
  return {Item::Kind::kFile, name, data, mode};
}
Item D(const std::string& name, unsigned int mode = 0755) {
  return {Item::Kind::kDir, name, "", mode};
}
Item L(const std::string& name, const std::string& target) {
  return {Item::Kind::kLink, name, target, 0777};
}
// The mode goes into the link's own header. It differs on purpose from modes such as 04755, so a
// test can tell whether a link's header altered the file it names.
Item H(const std::string& name, const std::string& target) {
  return {Item::Kind::kHardLink, name, target, 0644};
}

// Writes `items` as a pax tar archive through `filter` (an
// archive_write_add_filter_* function) to `path`.
void WriteArchive(const std::string& path, const std::vector<Item>& items,
                  int (*filter)(archive*) = archive_write_add_filter_none) {
  // The function returns void because ASSERT_EQ leaves the function it stands in with a plain
  // return.
  archive* a = archive_write_new();
  // Pax rather than plain ustar, which has no way to record the holes of a sparse entry.
  ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
  // A filter that libarchive could only run through an external program answers ARCHIVE_WARN,
  // which fails here as well: the compression has to be built into the library.
  ASSERT_EQ(filter(a), ARCHIVE_OK) << archive_error_string(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Item& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    archive_entry_set_perm(e, item.mode);
    // Giving a file to another user needs privilege, so by default entries carry the ids the test
    // runs with and can be extracted without root.
    const std::int64_t uid = item.uid >= 0 ? item.uid : geteuid();
    archive_entry_set_uid(e, uid);
    archive_entry_set_gid(e, item.uid >= 0 ? item.uid : getegid());
    // A fixed time in the past, so that a file which merely kept its time of creation would not
    // match when the test looks at st_mtime.
    archive_entry_set_mtime(e, 1500000000, 0);
    switch (item.kind) {
      case Item::Kind::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        if (item.sparseSize > 0) {
          // The header states the full size, and one region at the end is marked as data, the rest
          // being a hole. For 8 MiB and the four bytes "tail" the region starts at 8388608 - 4 =
          // 8388604 and is 4 long.
          archive_entry_set_size(e, static_cast<la_int64_t>(item.sparseSize));
          archive_entry_sparse_add_entry(
              e, static_cast<la_int64_t>(item.sparseSize - item.data.size()),
              static_cast<la_int64_t>(item.data.size()));
        } else {
          archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
        }
        break;
      case Item::Kind::kDir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case Item::Kind::kLink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, item.data.c_str());
        break;
      case Item::Kind::kHardLink:
        // A hard link is a regular entry with a link target set; it has no size and no data of its
        // own.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, item.data.c_str());
        break;
      case Item::Kind::kCharDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdevmajor(e, 5);
        archive_entry_set_rdevminor(e, 1);
        break;
      case Item::Kind::kFifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK)
        << item.name << ": " << archive_error_string(a);
    // For links `data` holds the target, which is already in the header, so only files have bytes
    // to write.
    if (item.kind == Item::Kind::kFile && !item.data.empty()) {
      ASSERT_EQ(archive_write_data(a, item.data.data(), item.data.size()),
                static_cast<la_ssize_t>(item.data.size()));
    }
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and whatever the filter still holds; before that the
  // file is not complete enough to read.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// O_NOFOLLOW makes a symbolic link as the last component fail to open, so text that comes back was
// read from a real file at that path and not from a link's target. Links in earlier components are
// still followed.
std::string ReadText(const std::string& path) {
  base::ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return "(cannot open)";
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd.get(), buffer, sizeof(buffer))) > 0)
    text.append(buffer, n);
  return text;
}

// readlink adds no terminating NUL, hence the string is built from the returned length. A missing
// path and an object that is no link both give "(no link)".
std::string LinkText(const std::string& path) {
  char buffer[4096];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer));
  return n < 0 ? "(no link)" : std::string(buffer, n);
}

// A scratch folder with root/, the tree the image is made in, and
// outside/, which nothing of the image may reach.
class RootImageTest : public ::testing::Test {
 protected:
  // The two folders are siblings, so "../outside" seen from the top of the tree names the real
  // folder an escape would reach.
  void SetUp() override {
    ASSERT_EQ(mkdir(Root().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Outside().c_str(), 0755), 0);
  }
  std::string Root() const { return scratch_.File("root"); }
  std::string Outside() const { return scratch_.File("outside"); }
  std::string Image() const { return scratch_.File("image.tar"); }

  bool Extract(const RootImageLimits& limits, std::string* error,
               std::uint32_t mappedIds = 65536) {
    base::ScopedFd image(open(Image().c_str(), O_RDONLY | O_CLOEXEC));
    base::ScopedFd root(
        open(Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(image.valid() && root.valid());
    return ExtractRootImage(image.get(), "image.tar", root.get(), limits,
                            mappedIds, &summary_, error);
  }
  bool Survey(const RootImageLimits& limits, std::string* error) {
    base::ScopedFd image(open(Image().c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(image.valid());
    return SurveyRootImage(image.get(), "image.tar", limits, &survey_, error);
  }

  test::ScratchDir scratch_;
  RootImageSummary summary_;
  RootImageSummary survey_;
};

// 64 MiB, and by ForRoot's rule of one entry for every KiB, 65536 entries: far more than the
// ordinary images here need, so a refusal under these limits has another cause, save for the huge
// sparse file.
const RootImageLimits kRoomy = RootImageLimits::ForRoot(64ull << 20);

// Entry names come with and without "./" and must land in the same tree: "etc/deep/inittab" goes
// into the folder made by "./etc".
TEST_F(RootImageTest, LaysOutFilesFoldersLinksAndHolesWithModes) {
  std::vector<Item> items = {
      D("./"),
      D("./bin"),
      F("./bin/busybox", "\177ELF...", 04755),
      L("./bin/sh", "busybox"),
      H("./bin/busybox-again", "./bin/busybox"),
      D("./etc", 0750),
      F("etc/deep/inittab", "::sysinit\n"),  // its parent left out
  };
  Item sparse = F("var/big", "tail", 0600);
  sparse.sparseSize = 8u << 20;
  items.push_back(sparse);
  WriteArchive(Image(), items);
  std::string error;
  ASSERT_TRUE(Survey(kRoomy, &error)) << error;
  ASSERT_TRUE(Extract(kRoomy, &error)) << error;
  // Seven items from the list and the sparse file. "./" counts as an entry, while the parents made
  // because the archive left them out ("etc/deep", "var") do not.
  EXPECT_EQ(summary_.entries, 8u);
  EXPECT_EQ(survey_.entries, summary_.entries);
  EXPECT_EQ(survey_.bytes, summary_.bytes);
  // The two short files take a page each and the sparse one counts with its full size, hole
  // included: 4096 + 4096 + 8388608 = 8396800. Folders and both kinds of link add nothing.
  EXPECT_EQ(summary_.bytes, 4096u + 4096u + (8u << 20));
  EXPECT_THAT(summary_.notCreated, IsEmpty());

  EXPECT_EQ(ReadText(Root() + "/bin/busybox"), "\177ELF...");
  EXPECT_EQ(LinkText(Root() + "/bin/sh"), "busybox");
  EXPECT_EQ(ReadText(Root() + "/etc/deep/inittab"), "::sysinit\n");
  struct stat a, b;
  ASSERT_EQ(stat((Root() + "/bin/busybox").c_str(), &a), 0);
  ASSERT_EQ(stat((Root() + "/bin/busybox-again").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // The hard link shares this inode and its header said 0644, so 04755 also shows that the link's
  // mode was not applied to the file.
  EXPECT_EQ(a.st_mode & 07777, 04755u);
  EXPECT_EQ(a.st_mtime, 1500000000);
  ASSERT_EQ(stat((Root() + "/etc").c_str(), &a), 0);
  // The mode has to survive the later entry that creates "deep" inside this folder.
  EXPECT_EQ(a.st_mode & 07777, 0750u);
  ASSERT_EQ(stat((Root() + "/var/big").c_str(), &a), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(a.st_size), 8u << 20);
  // The hole costs nothing: a page or so, not 8 MiB.
  EXPECT_LT(a.st_blocks * 512, 1 << 20);
}

// Each filter a firmware build may have packed its root with.
TEST_F(RootImageTest, ReadsEveryCompressionItTakes) {
  struct Case {
    const char* name;
    int (*filter)(archive*);
  };
  const Case cases[] = {
      {"plain", archive_write_add_filter_none},
      {"gzip", archive_write_add_filter_gzip},
      {"xz", archive_write_add_filter_xz},
      {"zstd", archive_write_add_filter_zstd},
      {"bzip2", archive_write_add_filter_bzip2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An archive and a tree for each filter, with the filter's name as the file's contents, so a
    // result left from an earlier round cannot pass for this one.
    const std::string path = scratch_.File(std::string("image.") + c.name);
    WriteArchive(path, {F("etc/version", c.name)}, c.filter);
    base::ScopedFd image(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const std::string root = scratch_.File(std::string("root.") + c.name);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    base::ScopedFd rootFd(open(root.c_str(), O_RDONLY | O_DIRECTORY));
    std::string error;
    ASSERT_TRUE(ExtractRootImage(image.get(), path, rootFd.get(), kRoomy, 65536,
                                 &summary_, &error))
        << error;
    EXPECT_EQ(ReadText(root + "/etc/version"), c.name);
  }
  const std::string junk = scratch_.File("junk");
  {
    base::ScopedFd fd(open(junk.c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_EQ(write(fd.get(), "not an archive at all, just words\n", 34), 34);
  }
  base::ScopedFd image(open(junk.c_str(), O_RDONLY | O_CLOEXEC));
  std::string error;
  // The error has to carry the name passed as the argument, since the function is given only a
  // descriptor.
  EXPECT_FALSE(SurveyRootImage(image.get(), "junk", kRoomy, &survey_, &error));
  EXPECT_THAT(error, HasSubstr("junk"));
}

// Hostile images: each is refused, or contained, and nothing outside the
// tree is made or changed.
TEST_F(RootImageTest, HostileImagesAreRefusedOrContained) {
  Item huge = F("var/huge", "x");
  // 1 TiB by its header but almost nothing in the archive: it must be refused for the size it
  // claims, not for the bytes it stores.
  huge.sparseSize = 1ull << 40;
  Item charDevice = {Item::Kind::kCharDevice, "dev/console", "", 0600};
  Item fifo = {Item::Kind::kFifo, "dev/initctl", "", 0600};
  struct Case {
    const char* what;
    std::vector<Item> items;
    const char* refusal;  // nullptr: the image is laid out
    // In "more bytes than the root" each file of 6000 bytes takes two pages, 8192. After the
    // first, 12288 - 8192 = 4096 are left, too few for the second, and the refusal quotes that
    // 4096. In "more entries than the root" the third folder exceeds the limit of 2.
    RootImageLimits limits;
  };
  // Where a link is in the way, the refusal names the component of the entry's path that is the
  // link: with "two" pointing to "one", the text says /two and not /one.
  const Case cases[] = {
      {"climbs out", {F("../outside/planted", "x")}, "leads outside", kRoomy},
      {"climbs out midway",
       {D("etc"), F("etc/../../outside/planted", "x")},
       "leads outside",
       kRoomy},
      {"absolute", {F("/outside-abs", "x")}, "leads outside", kRoomy},
      {"writes through its own link",
       {L("escape", "../outside"), F("escape/planted", "x")},
       "leads through /escape",
       kRoomy},
      {"writes through a link to a link",
       {L("one", "../outside"), L("two", "one"), F("two/planted", "x")},
       "leads through /two",
       kRoomy},
      {"makes a folder through a link",
       {L("escape", "/"), D("escape/planted")},
       "leads through /escape",
       kRoomy},
      {"hard-links out",
       {H("stolen", "../outside/secret")},
       "outside the tree",
       kRoomy},
      {"hard-links through a link",
       {L("escape", "../outside"), H("stolen", "escape/secret")},
       "leads through /escape",
       kRoomy},
      {"hard-links what it has not made",
       {H("stolen", "secret")},
       "no file the image made",
       kRoomy},
      {"huge sparse entry", {huge}, "only", kRoomy},
      {"more bytes than the root",
       {F("a", std::string(6000, 'a')), F("b", std::string(6000, 'b'))},
       "only 4096 of the root's 12288",
       {12288, 100}},
      {"more entries than the root",
       {D("a"), D("b"), D("c")},
       "more than 2",
       {1 << 20, 2}},
      {"replaces a folder",
       {D("etc"), F("etc/x", "x"), F("etc", "y")},
       "replaces a directory",
       kRoomy},
      // Contained: the link stays a link in the tree, the file after it
      // takes its place rather than writing through it, and the devices
      // are not made.
      {"a link out, then a file of its name",
       {L("passwd", "../outside/passwd"), F("passwd", "device's own")},
       nullptr,
       kRoomy},
      {"device nodes", {D("dev"), charDevice, fifo}, nullptr, kRoomy},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refused extraction leaves what it had made, so a tree used twice would carry objects from
    // one case into the next.
    const std::string image = scratch_.File("hostile" + std::to_string(index));
    const std::string root = scratch_.File("tree" + std::to_string(index));
    ++index;
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    WriteArchive(image, c.items);
    base::ScopedFd imageFd(open(image.c_str(), O_RDONLY | O_CLOEXEC));
    base::ScopedFd rootFd(open(root.c_str(), O_RDONLY | O_DIRECTORY));
    std::string surveyError;
    std::string error;
    // Both calls share one descriptor, which works because each reads the archive from its start.
    // Extraction runs even after the survey refused, so that its own checks are tested and not
    // just the survey's.
    const bool surveyed =
        SurveyRootImage(imageFd.get(), image, c.limits, &survey_, &surveyError);
    const bool made = ExtractRootImage(imageFd.get(), image, rootFd.get(),
                                       c.limits, 65536, &summary_, &error);
    // Nothing reached the folder beside the tree.
    base::ScopedFd outside(open(Outside().c_str(), O_RDONLY | O_DIRECTORY));
    struct stat st;
    // Without following links, so that even a dangling link planted under one of these names would
    // count as found.
    EXPECT_NE(fstatat(outside.get(), "planted", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_NE(fstatat(outside.get(), "passwd", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_NE(lstat(scratch_.File("outside-abs").c_str(), &st), 0);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(made) << error;
      EXPECT_TRUE(surveyed) << surveyError;
      continue;
    }
    EXPECT_FALSE(made);
    EXPECT_THAT(error, HasSubstr(c.refusal));
    EXPECT_THAT(error, HasSubstr(image));
    // What the survey can see without a tree, it refuses alike: every
    // refusal but those of links the image made.
    const std::string refusal(c.refusal);
    // For these four texts the survey's answer is not checked either way. A new case whose refusal
    // depends on what the image made earlier must be added to this condition, or the test will
    // expect the survey to refuse it too.
    if (refusal != "leads through /escape" && refusal != "leads through /two" &&
        refusal != "no file the image made" &&
        refusal != "replaces a directory") {
      EXPECT_FALSE(surveyed) << c.what;
      EXPECT_THAT(surveyError, HasSubstr(c.refusal));
    }
  }
}

// Looks closely at the images that are accepted. "passwd" comes first as a link out and then as a
// file: ReadText does not open links, so getting the text back proves that the file replaced the
// link. "etc" must keep the target "/etc" as written, although on the host that names a real
// folder.
TEST_F(RootImageTest, ContainedEntriesAreLinksAndNotDevices) {
  Item charDevice = {Item::Kind::kCharDevice, "dev/console", "", 0600};
  Item fifo = {Item::Kind::kFifo, "dev/initctl", "", 0600};
  WriteArchive(Image(),
               {L("passwd", "../outside/passwd"), F("passwd", "device's own"),
                L("etc", "/etc"), D("dev"), charDevice, fifo});
  std::string error;
  ASSERT_TRUE(Survey(kRoomy, &error)) << error;
  ASSERT_TRUE(Extract(kRoomy, &error)) << error;
  EXPECT_EQ(ReadText(Root() + "/passwd"), "device's own");
  EXPECT_EQ(LinkText(Root() + "/etc"), "/etc");
  struct stat st;
  EXPECT_NE(lstat((Root() + "/dev/console").c_str(), &st), 0);
  EXPECT_NE(lstat((Root() + "/dev/initctl").c_str(), &st), 0);
  // ElementsAre compares in order, so the objects left out must be listed as they come in the
  // archive, with their paths written from the device's "/".
  EXPECT_THAT(summary_.notCreated, ElementsAre("character device /dev/console",
                                               "FIFO /dev/initctl"));
  EXPECT_EQ(survey_.notCreated, summary_.notCreated);
}

// An owner the device's map lacks becomes device root's; a mapped one is
// kept.
TEST_F(RootImageTest, OwnersOutsideTheMapBecomeRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files other owners needs root";
  Item mapped = F("mapped", "m");
  mapped.uid = 1000;
  Item unmapped = F("unmapped", "u");
  // 70000 is not below the 65536 mapped ids, so it becomes 0, while 1000 is kept.
  unmapped.uid = 70000;
  WriteArchive(Image(), {mapped, unmapped});
  std::string error;
  ASSERT_TRUE(Extract(kRoomy, &error, 65536)) << error;
  struct stat st;
  ASSERT_EQ(lstat((Root() + "/mapped").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1000u);
  ASSERT_EQ(lstat((Root() + "/unmapped").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  // Both the uid and the gid of "unmapped" were replaced, yet the count is 1: it counts entries,
  // not ids.
  EXPECT_EQ(summary_.ownersRemapped, 1u);
}

}  // namespace
}  // namespace sim
}  // namespace vemo
