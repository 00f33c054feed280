/*
 * Runs both ways of installing inner files 2, 3 and 4 against real containers in a scratch
 * directory. Fixture builds the container and names the three destinations. Extract follows a
 * separate ParseFile and must leave none of its own files on failure, while ParseWriting parses by
 * itself and leaves what it wrote for RemoveWritten. Both tests compare the files present with a
 * three-letter text in destination order.
 */
#include "upgrader/InstallFiles.h"

#include <gtest/gtest.h>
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
      // Sizes differ as well as patterns (1000, 1700, 2400 bytes and so on), so an inner file
      // written to the wrong destination fails the content comparison.
      payloads.push_back(
          test::Pattern(1000 + 700 * i, static_cast<unsigned>(i)));
    }
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(upgradeFile::WriteBytes(
        container(), upgradeFile::ContainerBuilder(payloads).Build(), &error))
        << error;
  }
  std::string container() const { return dir.File("ud.bin"); }
  std::string path(std::size_t i) const { return dir.File(kNames[i]); }
  InstallFiles files() const {
    // InstallFiles keeps only the pointers, so the strings live in the fixture, which must outlive
    // the returned object.
    for (std::size_t i = 0; i < 3; ++i) paths[i] = path(i);
    return InstallFiles(paths[0].c_str(), paths[1].c_str(), paths[2].c_str());
  }
  // Which of the three exist, as "yyn".
  std::string present() const {
    std::string seen;
    for (std::size_t i = 0; i < 3; ++i) seen += Exists(path(i)) ? 'y' : 'n';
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

TEST(InstallFilesTest, ParseWritingFeedsTheSinkAndLeavesWhatItWrote) {
  const struct {
    const char* name;
    std::size_t innerFiles;
    // A missing inner file does not fail the parse: with 4 inner files ParseWriting still returns
    // true, and only ExtractedWhileParsing() tells.
    bool extractedAll;
    const char* present;  // after the parse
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
    EXPECT_EQ(c.present, f.present());
    for (std::size_t i = 0; i < 3 && c.present[i] == 'y'; ++i) {
      EXPECT_EQ(f.payloads[i + 2], ReadFile(f.path(i))) << kNames[i];
    }
    InstallFiles::RemoveWritten(reader);
    EXPECT_EQ("nnn", f.present());
  }
}

}  // namespace
}  // namespace upgrader
}  // namespace vemo
