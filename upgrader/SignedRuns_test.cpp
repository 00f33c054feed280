// End-to-end runs of signed containers on a simulated device.
//
// In a build with keys (VEMO_TEST_SIGNING_KEY names the secret key of the
// build's VEMO_TRUSTED_KEYS) the runner installs only what that key signed.
// In a build without keys a signed container runs exactly as an unsigned
// one: the trailer is never read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/ContainerBuilder.h"
#include "testing/RunTesting.h"
#include "testing/SignedContainer.h"
#include "testing/SimTesting.h"
#include "testing/TestFiles.h"
#include "upgradeFile/Hex.h"
#include "upgradeFile/SignatureTrailer.h"
#include "upgradeFile/SigningKeys.h"

namespace vemo {
namespace {

using test::AsString;
using test::ContainerBuilder;
using test::ContainerBytes;
using test::DeviceWith;
using test::ExpectHandOffDeleting;
using test::kContainer;
using test::kMarker;
using test::kStartLine;
using test::kSuccessLine;
using test::kWaitMarker;
using test::OtherUsers;
using test::RunOrFail;
using test::SkippedLine;
using ::testing::ElementsAre;

const char kValidator[] =
    "#!/bin/sh\n"
    "[ -s \"$1\" ] && [ -s \"$2\" ] || exit 5\n"
    "echo \"validated\"\n";

ContainerBuilder Builder() {
  return ContainerBuilder(
      {"inner file 0", "inner file 1", kValidator, "kernel", "database"});
}

// Signed for the product and floor the test stage builds with, unless
// told otherwise.
ContainerBytes Signed(const upgradeFile::SecretKey& key,
                      const std::string& product = test::kTestProduct,
                      unsigned securityVersion = test::kTestSecurityVersion) {
  ContainerBytes bytes = Builder().Build();
  test::AppendSignature(&bytes, key, product, securityVersion);
  return bytes;
}

void ExpectInstalled(const sim::Result& result) {
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(result.WasDeleted(kContainer));
  EXPECT_NE(result.After("/tmp/ramdisk/fs-validator"), nullptr);
  EXPECT_NE(result.After("/tmp/ramdisk/kernel_image"), nullptr);
  EXPECT_NE(result.After("/tmp/ramdisk/filesystem.db"), nullptr);
  EXPECT_FALSE(result.WasCreated(kMarker));
  ExpectHandOffDeleting(result);
}

class SignedRunsTest : public ::testing::Test {
 protected:
  void SetUp() override { VEMO_REQUIRE_SIMULATOR(); }
};

#ifdef VEMO_TEST_SIGNING_KEY

upgradeFile::SecretKey BuildKey() {
  upgradeFile::SecretKey key{};
  EXPECT_TRUE(
      upgradeFile::ParseSecretKey(test::ReadFile(VEMO_TEST_SIGNING_KEY), &key))
      << VEMO_TEST_SIGNING_KEY;
  return key;
}

TEST_F(SignedRunsTest, SignedByTheBuildKeyIsInstalled) {
  sim::Result result = RunOrFail(DeviceWith(AsString(Signed(BuildKey()))));
  EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
  EXPECT_EQ(result.out.find("validated") != std::string::npos, true)
      << result.out;
  ExpectInstalled(result);
}

// Every container the build's key did not sign ends as a failed parse
// does: the reason logged, both markers and the container left, nothing
// extracted, and the hand-off.
TEST_F(SignedRunsTest, RefusedContainers) {
  const upgradeFile::SecretKey key = BuildKey();
  const test::TestKeyPair other = test::FreshKeyPair();
  const ContainerBytes unsignedBytes = Builder().Build();
  const std::size_t end = unsignedBytes.size();
  const std::string otherId =
      upgradeFile::Hex(upgradeFile::KeyIdOf(other.publicKey).data(), 8);
  upgradeFile::PublicKey buildPublic;
  std::copy(key.begin() + 32, key.end(), buildPublic.begin());
  const std::string buildId =
      upgradeFile::Hex(upgradeFile::KeyIdOf(buildPublic).data(), 8);

  struct Case {
    const char* what;
    ContainerBytes bytes;
    std::string reason;
  };
  std::vector<Case> cases;
  cases.push_back({"unsigned", unsignedBytes, "no signature trailer"});
  {
    ContainerBytes b = Signed(key);
    test::FlipByte(&b, end + 40);
    cases.push_back({"flipped trailer byte", b, "damaged signature trailer"});
  }
  {
    ContainerBytes b = Signed(key);
    test::CutTo(&b, end + 100);
    cases.push_back({"cut trailer", b, "damaged signature trailer"});
  }
  cases.push_back({"another key", Signed(other.secretKey),
                   "signed by unknown key " + otherId});
  {
    // The build key's id over another key's signature.
    ContainerBytes b = Signed(other.secretKey);
    upgradeFile::SignatureTrailer trailer;
    ASSERT_TRUE(trailer.Decode(b.data() + end, b.size() - end));
    trailer.keyId = upgradeFile::KeyIdOf(buildPublic);
    trailer.Encode(b.data() + end);
    cases.push_back({"bad signature", b, "bad signature by key " + buildId});
  }
  {
    // A payload byte changed after signing, its MD5 made right again: only
    // the signature tells.
    ContainerBytes b = Signed(key);
    std::vector<std::string> payloads = {"inner file 0", "inner file 1",
                                         kValidator, "kernel", "databasf"};
    ContainerBytes changed = ContainerBuilder(payloads).Build();
    std::copy(b.begin() + end, b.end(), std::back_inserter(changed));
    cases.push_back({"payload changed after signing", changed,
                     "bad signature by key " + buildId});
  }
  cases.push_back({"another product", Signed(key, "other-product"),
                   "made for product other-product"});
  cases.push_back(
      {"below the floor",
       Signed(key, test::kTestProduct, test::kTestSecurityVersion - 1),
       "security version 6 is below 7"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Result result = RunOrFail(DeviceWith(AsString(c.bytes)));
    EXPECT_THAT(result.SyslogTexts(),
                ElementsAre(kStartLine, "3 Unable to verify signature: " +
                                            c.reason + "\n"));
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.WasCreated(kMarker));
    EXPECT_TRUE(result.WasCreated(kWaitMarker));
    EXPECT_FALSE(result.WasDeleted(kContainer));
    for (const char* path :
         {"/tmp/fs-validator", "/tmp/kernel_image", "/tmp/filesystem.db"}) {
      EXPECT_EQ(result.After(path), nullptr) << path;
    }
    ExpectHandOffDeleting(result);
  }
}

// The container is read once: a device program that rewrites it during
// the run cannot have anything of it installed. Written in place while the
// kernel image is copied, the changed bytes are read and the run removes
// what it wrote; swapped under its name once everything was read, the run
// installs what it read and verified, the signed container.
TEST_F(SignedRunsTest, ContainerChangedDuringTheRun) {
  const upgradeFile::SecretKey key = BuildKey();
  // The kernel image and the database are large so that their temporary
  // names, which the changers wait for, stay long enough to be seen by a
  // changer that shares a loaded CPU with the run.
  const std::string kernel(4 << 20, 'k');
  const std::string database(4 << 20, 'd');
  std::string evilDatabase = database;
  evilDatabase.back() = 'X';
  // A validator of the same length, so that the layout stays the same.
  std::string evilValidator = "#!/bin/sh\necho evil\nexit 0\n#";
  evilValidator.resize(std::string(kValidator).size(), '#');
  const std::vector<std::string> good = {"inner file 0", "inner file 1",
                                         kValidator, kernel, database};
  const std::vector<std::string> evil = {"inner file 0", "inner file 1",
                                         evilValidator, kernel, evilDatabase};
  ContainerBytes signedBytes = ContainerBuilder(good).Build();
  test::AppendSignature(&signedBytes, key);
  // Every MD5 of the changed container holds; only the signature differs.
  ContainerBytes evilBytes = ContainerBuilder(evil).Build();
  evilBytes.insert(evilBytes.end(),
                   signedBytes.end() - upgradeFile::SignatureTrailer::kSize,
                   signedBytes.end());
  ASSERT_EQ(evilBytes.size(), signedBytes.size());

  const struct {
    const char* what;
    const char* changer;
    bool installed;
  } kCases[] = {
      {"rewritten in place during the copy",
       "#!/bin/sh\n"
       "while [ ! -e /tmp/kernel_image.unverified ]; do :; done\n"
       "cp /opt/evil /tmp/ramdisk/udfirmware\n",
       false},
      {"replaced under its name between the parse and the check",
       "#!/bin/sh\n"
       "while [ ! -e /tmp/filesystem.db.unverified ]; do :; done\n"
       "cp /opt/evil /tmp/ramdisk/.swap\n"
       "mv /tmp/ramdisk/.swap /tmp/ramdisk/udfirmware\n",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    sim::Scenario scenario = DeviceWith(AsString(signedBytes));
    scenario.files.push_back(sim::File("/opt/evil", AsString(evilBytes), 0644));
    scenario.files.push_back(sim::File("/opt/changer", c.changer, 0755));
    scenario.background.push_back({{"/opt/changer"}, 0});
    sim::Result result = RunOrFail(scenario);
    EXPECT_EQ(result.out.find("evil"), std::string::npos) << result.out;
    ASSERT_TRUE(result.exited);
    if (c.installed) {
      EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
      EXPECT_NE(result.out.find("validated"), std::string::npos);
      ExpectInstalled(result);
      continue;
    }
    const std::vector<std::string> log = result.SyslogTexts();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(
        log[1].rfind("3 Unable to verify signature: bad signature", 0) == 0 ||
        log[1].rfind("3 Unable to parse file: ", 0) == 0)
        << log[1];
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.WasCreated(kMarker));
    for (const char* path :
         {"/tmp/fs-validator", "/tmp/kernel_image", "/tmp/filesystem.db",
          "/tmp/ramdisk/fs-validator", "/tmp/ramdisk/kernel_image",
          "/tmp/ramdisk/filesystem.db"}) {
      EXPECT_EQ(result.After(path), nullptr) << path;
    }
    ExpectHandOffDeleting(result);
  }
}

const char* const kFinalNames[] = {"/tmp/fs-validator", "/tmp/kernel_image",
                                   "/tmp/filesystem.db"};

// A runner killed outright (SIGKILL, as the out-of-memory killer or a
// power cut would end it) while it writes a container another key signed:
// the bytes go to temporary names, so whenever the kill lands no final
// name holds any of them. A device program kills it as soon as the
// temporary name, or the final one, of each inner file appears; the
// payloads are large, so the kill lands while that file is written. The
// runner is found by its command line: under an emulator its process name
// is not its own.
TEST_F(SignedRunsTest, ARunnerKilledWhileWritingLeavesNoFinalName) {
  const test::TestKeyPair other = test::FreshKeyPair();
  const std::string big(8 << 20, 'k');
  ContainerBytes bytes =
      ContainerBuilder({"inner file 0", "inner file 1",
                        std::string(kValidator) + "#" + big, big, big})
          .Build();
  test::AppendSignature(&bytes, other.secretKey);
  for (const char* path : kFinalNames) {
    SCOPED_TRACE(path);
    const std::string killer = std::string("#!/bin/sh\n") + "while [ ! -e " +
                               path + ".unverified ] && [ ! -e " + path +
                               " ]; do :; done\n"
                               "pkill -9 -f 'upgrader.* /opt/wdfeeder$'\n";
    sim::Scenario scenario = DeviceWith(AsString(bytes));
    scenario.rootSize = 96 << 20;
    scenario.files.push_back(sim::File("/opt/killer", killer, 0755));
    scenario.background.push_back({{"/opt/killer"}, 0});
    sim::Result result = RunOrFail(scenario);
    for (const char* name : kFinalNames) {
      EXPECT_EQ(result.After(name), nullptr) << name;
    }
    EXPECT_EQ(result.After("/tmp/ramdisk/fs-validator"), nullptr);
    EXPECT_FALSE(result.feederAlive);
  }
}

// Temporaries a killed run left, one of them a link to a file of the
// device, are removed before the next run writes; that run installs.
TEST_F(SignedRunsTest, WhatAKilledRunLeftIsRemovedByTheNext) {
  sim::Scenario scenario = DeviceWith(AsString(Signed(BuildKey())));
  scenario.files.push_back(
      sim::File("/tmp/fs-validator.unverified", "#!/bin/sh\nexit 0\n", 0755));
  scenario.files.push_back(
      sim::File("/tmp/kernel_image.unverified", std::string(1 << 20, 'x')));
  scenario.files.push_back(sim::File("/etc/keep", "kept"));
  scenario.files.push_back(
      sim::Symlink("/tmp/filesystem.db.unverified", "/etc/keep"));
  sim::Result result = RunOrFail(scenario);
  EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
  ExpectInstalled(result);
  for (const char* name : kFinalNames) {
    EXPECT_EQ(result.After(std::string(name) + ".unverified"), nullptr) << name;
  }
  ASSERT_NE(result.After("/etc/keep"), nullptr);
  EXPECT_FALSE(result.WasChanged("/etc/keep"));
}

// Another user's copy of an older release, signed by the same key, lies
// first in a RAM disk that anyone may write to: it is skipped, and the
// release root put there is the one installed.
TEST_F(SignedRunsTest, AnOlderReleasePlantedByAnotherUserIsSkipped) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root on the host can plant another user's file";
  }
  const upgradeFile::SecretKey key = BuildKey();
  ContainerBytes older =
      ContainerBuilder({"inner file 0", "inner file 1",
                        "#!/bin/sh\ntouch /tmp/older-ran\n", "old", "old"})
          .Build();
  test::AppendSignature(&older, key);
  sim::Scenario scenario = DeviceWith(AsString(Signed(key)));
  scenario.files.push_back(sim::Directory("/tmp/ramdisk", 01777));
  scenario.files.push_back(
      OtherUsers(sim::File("/tmp/ramdisk/ud-older", AsString(older))));
  sim::Result result = RunOrFail(scenario);
  EXPECT_THAT(result.SyslogTexts(),
              ElementsAre(kStartLine, SkippedLine("ud-older"), kSuccessLine));
  EXPECT_EQ(result.After("/tmp/older-ran"), nullptr);
  ExpectInstalled(result);
}

#else  // a build without keys

// The trailer is never read: a signed container runs exactly as the same
// container unsigned, log lines, output and ending alike.
TEST_F(SignedRunsTest, SignedContainerRunsAsUnsignedWithoutKeys) {
  const test::TestKeyPair pair = test::FreshKeyPair();
  sim::Result plain = RunOrFail(DeviceWith(AsString(Builder().Build())));
  sim::Result signedRun =
      RunOrFail(DeviceWith(AsString(Signed(pair.secretKey))));
  EXPECT_THAT(signedRun.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
  EXPECT_EQ(signedRun.SyslogTexts(), plain.SyslogTexts());
  EXPECT_EQ(signedRun.out, plain.out);
  ExpectInstalled(plain);
  ExpectInstalled(signedRun);
}

#endif

}  // namespace
}  // namespace vemo
