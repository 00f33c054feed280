#include "upgrader/InstallFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/ContainerBuilder.h"
#include "testing/Payload.h"
#include "testing/ScratchDir.h"
#include "testing/TestFiles.h"
#include "upgradeFile/ByteSink.h"
#include "upgradeFile/UpgradeFile.h"

namespace vemo {
namespace upgrader {
namespace {

using test::Exists;
using test::ReadFile;
using upgradeFile::UpgradeFile;

const char* const kNames[] = {"fs-validator", "kernel_image", "filesystem.db"};

// A container of `count` inner files, each of its own pattern, and the
// three destinations in one scratch directory.
struct Fixture {
  explicit Fixture(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      payloads.push_back(
          test::Pattern(1000 + 700 * i, static_cast<unsigned>(i)));
    }
    std::string error;
    EXPECT_TRUE(test::WriteBytes(
        container(), test::ContainerBuilder(payloads).Build(), &error))
        << error;
  }
  std::string container() const { return dir.File("ud.bin"); }
  std::string path(std::size_t i) const { return dir.File(kNames[i]); }
  InstallFiles files() const {
    for (std::size_t i = 0; i < 3; ++i) paths[i] = path(i);
    return InstallFiles(paths[0].c_str(), paths[1].c_str(), paths[2].c_str());
  }
  std::string temporary(std::size_t i) const {
    return InstallFiles::TemporaryName(path(i).c_str());
  }
  // Which of the three exist, as "yyn", under their paths or their
  // temporary names.
  std::string present() const {
    std::string seen;
    for (std::size_t i = 0; i < 3; ++i) seen += Exists(path(i)) ? 'y' : 'n';
    return seen;
  }
  std::string presentTemporaries() const {
    std::string seen;
    for (std::size_t i = 0; i < 3; ++i) {
      seen += Exists(temporary(i)) ? 'y' : 'n';
    }
    return seen;
  }

  test::ScratchDir dir;
  std::vector<std::string> payloads;
  mutable std::string paths[3];
};

struct CountingSink : upgradeFile::ByteSink {
  void Feed(const unsigned char*, std::size_t size) override { fed += size; }
  // Left uncounted, so that `fed` can be compared with SignedSize() alone.
  void FeedFollowing(const unsigned char*, std::size_t) override {}
  std::size_t fed = 0;
};

TEST(InstallFilesTest, ExtractWritesTheThreeOrLeavesNoneOfItsOwn) {
  // With the link at position 1, the validator is written and then removed, the link is refused
  // and stays, and the database is never reached: "nyn".
  const struct {
    const char* name;
    std::size_t innerFiles;
    int plantedLink;  // destination replaced by a link first, -1 for none
    bool extracted;
    const char* present;  // after the run, "y" per destination that exists
  } kCases[] = {
      {"whole container", 5, -1, true, "yyy"},
      {"no inner file 4", 4, -1, false, "nnn"},
      {"kernel image is a planted link", 5, 1, false, "nyn"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.innerFiles);
    const std::string target = f.dir.File("target");
    if (c.plantedLink >= 0) {
      test::WriteFile(target, "kept");
      ASSERT_EQ(0, symlink(target.c_str(), f.path(c.plantedLink).c_str()));
    }
    UpgradeFile reader(f.container());
    ASSERT_TRUE(reader.ParseFile()) << reader.ErrorMessage();
    EXPECT_EQ(c.extracted, f.files().Extract(&reader));
    EXPECT_EQ(c.present, f.present());
    if (c.extracted) {
      for (std::size_t i = 0; i < 3; ++i) {
        // Destination i holds inner file i + 2, so payloads 0 and 1 are never installed.
        EXPECT_EQ(f.payloads[i + 2], ReadFile(f.path(i))) << kNames[i];
      }
    } else {
      EXPECT_FALSE(reader.ErrorMessage().empty());
    }
    if (c.plantedLink >= 0) {
      EXPECT_EQ("kept", ReadFile(target));
    }
  }
}

// The one pass of a build with keys writes only temporary names: nothing
// lies under a final name before the caller commits.
TEST(InstallFilesTest, ParseWritingFeedsTheSinkAndLeavesWhatItWrote) {
  const struct {
    const char* name;
    std::size_t innerFiles;
    bool extractedAll;
    const char* present;  // temporaries after the parse
  } kCases[] = {
      {"whole container", 5, true, "yyy"},
      {"no inner file 4", 4, false, "yyn"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.innerFiles);
    UpgradeFile reader(f.container());
    CountingSink sink;
    ASSERT_TRUE(f.files().ParseWriting(&reader, &sink))
        << reader.ErrorMessage();
    EXPECT_EQ(c.extractedAll, reader.ExtractedWhileParsing());
    EXPECT_EQ(reader.SignedSize(), sink.fed);
    EXPECT_EQ("nnn", f.present());
    EXPECT_EQ(c.present, f.presentTemporaries());
    for (std::size_t i = 0; i < 3 && c.present[i] == 'y'; ++i) {
      EXPECT_EQ(f.payloads[i + 2], ReadFile(f.temporary(i))) << kNames[i];
    }
    InstallFiles::RemoveWritten(reader);
    EXPECT_EQ("nnn", f.presentTemporaries());
  }
}

// A commit renames the three over whatever holds their names (a planted
// link stays a link's worth: its target is untouched); one that cannot
// rename leaves neither temporaries nor what it renamed before.
TEST(InstallFilesTest, CommitRenamesTheThreeOrLeavesNone) {
  const struct {
    const char* name;
    int linkAt;       // final name planted as a link first, -1 for none
    int directoryAt;  // final name planted as a directory, -1 for none
    bool committed;
    const char* present;
  } kCases[] = {
      {"nothing planted", -1, -1, true, "yyy"},
      {"kernel image's name is a link", 1, -1, true, "yyy"},
      {"database's name is a directory", -1, 2, false, "nny"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f(5);
    const std::string target = f.dir.File("target");
    test::WriteFile(target, "kept");
    if (c.linkAt >= 0) {
      ASSERT_EQ(0, symlink(target.c_str(), f.path(c.linkAt).c_str()));
    }
    if (c.directoryAt >= 0) {
      ASSERT_EQ(0, mkdir(f.path(c.directoryAt).c_str(), 0755));
      test::WriteFile(f.path(c.directoryAt) + "/inside", "x");
    }
    UpgradeFile reader(f.container());
    CountingSink sink;
    ASSERT_TRUE(f.files().ParseWriting(&reader, &sink));
    std::string error;
    EXPECT_EQ(c.committed, f.files().Commit(&error)) << error;
    EXPECT_EQ(c.present, f.present());
    EXPECT_EQ("nnn", f.presentTemporaries());
    EXPECT_EQ("kept", ReadFile(target));
    if (c.committed) {
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(f.payloads[i + 2], ReadFile(f.path(i))) << kNames[i];
      }
    } else {
      EXPECT_NE(error.find("Couldn't rename " + f.temporary(2)),
                std::string::npos)
          << error;
    }
  }
}

// What a killed run left under the temporary names goes, a link without
// its target.
TEST(InstallFilesTest, RemoveTemporariesTakesWhatAKilledRunLeft) {
  Fixture f(5);
  const std::string target = f.dir.File("target");
  test::WriteFile(target, "kept");
  test::WriteFile(f.temporary(0), "a validator nobody verified");
  ASSERT_EQ(0, symlink(target.c_str(), f.temporary(1).c_str()));
  f.files().RemoveTemporaries();
  EXPECT_EQ("nnn", f.presentTemporaries());
  EXPECT_EQ("kept", ReadFile(target));
}

}  // namespace
}  // namespace upgrader
}  // namespace vemo
