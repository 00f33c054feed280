// rehearse --root-image on a root file system made here from Debian's ARM
// busybox (busybox-static:armel, which ./dev's install step keeps in the
// machine's cache) and the device's folders, and on small hostile images.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "sim/ArmEmulation.h"
#include "testing/JsonChecks.h"
#include "testing/RehearseFixture.h"
#include "testing/Shell.h"
#include "testing/SimTesting.h"
#include "testing/TestFiles.h"
#include "tools/ProgramDir.h"

namespace vemo {
namespace tools {
namespace {

using test::Json;
using test::ParseJsonObject;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const char kValidator[] =
    "#!/bin/sh\n"
    "echo \"validator: $(uname -r) $(uname -m) $QEMU_OLD_KERNEL\"\n"
    "[ -s \"$1\" ] && [ -s \"$2\" ] || exit 3\n"
    "echo \"validator: checked $1 $2\"\n";

// Busybox's applets that the runner and the validator call, linked as a
// firmware's image has them (its shell finds its applets without the
// links). Debian's busybox has no pkill: the image lacks it, as a
// device's may.
const char* const kApplets[] = {"sh",    "touch",  "rm",    "mv",
                                "mount", "umount", "uname", "[",
                                "test",  "cat",    "echo",  "ls"};

// The .deb that ./dev's install step put in the cache.
std::string BusyboxDeb() {
  const char* home = std::getenv("VEMO_CACHE_HOME");
  const std::string cache =
      std::string(home != nullptr && *home != '\0' ? home : VEMO_CACHE_HOME) +
      "/debs";
  DIR* dir = opendir(cache.c_str());
  if (dir == nullptr) return "";
  std::string found;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("busybox-static_", 0) == 0 && name.size() > 10 &&
        name.compare(name.size() - 10, 10, "_armel.deb") == 0) {
      found = cache + "/" + name;
    }
  }
  closedir(dir);
  return found;
}

class RootImageRehearseTest : public test::RehearseFixture {
 protected:
  // dir_/NAME.tar.xz: busybox's files and the device's folders, with
  // every applet of kApplets but `without` linked in /bin.
  std::string BusyboxImage(const std::string& name,
                           const std::string& without = "") {
    const std::string deb = BusyboxDeb();
    const std::string tree = dir_ + "/" + name;
    EXPECT_EQ(mkdir(tree.c_str(), 0755), 0);
    EXPECT_EQ(test::Shell("dpkg-deb -x '" + deb + "' '" + tree + "'").status,
              0);
    EXPECT_EQ(test::Shell("rm -rf '" + tree + "/usr/share'").status, 0);
    for (const char* folder :
         {"/sbin", "/usr/sbin", "/usr/bin", "/etc", "/dev", "/proc", "/tmp",
          "/var", "/var/log", "/lib", "/opt", "/home"}) {
      mkdir((tree + folder).c_str(), 0755);
    }
    for (const char* applet : kApplets) {
      if (applet == without) continue;
      EXPECT_EQ(symlink("busybox", (tree + "/bin/" + applet).c_str()), 0);
    }
    const std::string image = tree + ".tar.xz";
    EXPECT_EQ(
        test::Shell("tar -cJf '" + image + "' -C '" + tree + "' .").status, 0);
    return image;
  }

  void RequireBusybox() {
    VEMO_REQUIRE(!BusyboxDeb().empty(),
                 "NO busybox-static:armel .deb in the cache ($VEMO_CACHE_HOME "
                 "or " VEMO_CACHE_HOME
                 "/debs): run ./dev's install step (./dev build) as root; the "
                 "root-image rehearsals are NOT tested here");
    sim::ArmEmulator emulator;
    sim::FindArmEmulator(ToolProgramDir(), &emulator);
    VEMO_REQUIRE(emulator.personality,
                 "the project's emulator with the 2.6.35 personality is not "
                 "beside the tool");
  }

  int RehearseJson(std::vector<std::string> args, Json* object) {
    args.push_back("--json");
    const int status = Rehearse(args);
    EXPECT_TRUE(ParseJsonObject(out_, object)) << out_;
    EXPECT_TRUE(test::MatchesSchema("rehearse", out_));
    return status;
  }
};

std::vector<std::string> SyslogTexts(const Json& object) {
  std::vector<std::string> texts;
  for (const Json& line : object["syslog"]) texts.push_back(line["text"]);
  return texts;
}

// The image's programs answer the runner: its shell and applets, ARM
// programs under the emulator with the personality; a command the image
// lacks fails as it would on the device.
TEST_F(RootImageRehearseTest, TheImagesOwnArmToolsAnswerTheRunner) {
  VEMO_REQUIRE_SIMULATOR();
  RequireBusybox();
  const std::string container = WriteContainer("ud-1.0.bin", kValidator);
  struct Case {
    const char* what;
    const char* without;
    int validatorStatus;
    const char* says;  // in the run's output
    const char* logs;  // in the system log
  };
  const Case cases[] = {
      {"every applet busybox has", "", 0,
       "validator: checked /tmp/ramdisk/kernel_image "
       "/tmp/ramdisk/filesystem.db\n",
       "Successfully upgraded firmware\n"},
      // An image without /bin/sh: no command of the run can start, the
      // validator's neither, and the run logs the status it has for a
      // command that never ran.
      {"no /bin/sh", "sh", -1, "",
       "Firmware validation failed with status -1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = BusyboxImage(
        std::string("root-") + (*c.without ? c.without : "all"), c.without);
    Json object;
    const int status =
        RehearseJson({container, "--root-image", image}, &object);
    ASSERT_NE(status, 2) << err_;
    EXPECT_EQ(object["validatorStatus"], c.validatorStatus);
    EXPECT_THAT(object["stdout"].get<std::string>(), HasSubstr(c.says));
    EXPECT_THAT(SyslogTexts(object), Contains(c.logs));
    EXPECT_EQ(object["rootImage"]["path"], image);
    EXPECT_GT(object["rootImage"]["entries"], 10);
    std::map<std::string, std::string> answers;
    for (const Json& origin : object["rootImage"]["commands"]) {
      answers[origin["command"]] = origin["found"].get<std::string>() + " " +
                                   origin["program"].get<std::string>() + " " +
                                   origin["from"].get<std::string>();
    }
    // The feeder is the stand-in the runner starts by its path; Debian's
    // busybox has no pkill, and the image no file of that name.
    EXPECT_EQ(answers["/opt/wdfeeder"], "/opt/wdfeeder /opt/wdfeeder stand-in");
    EXPECT_EQ(answers["pkill"], "  missing");
    if (*c.without != '\0') {
      EXPECT_EQ(answers["sh"], "  missing");
      EXPECT_EQ(answers["touch"], "  missing");
      EXPECT_EQ(answers["watchdog"], "  missing");
      continue;
    }
    EXPECT_EQ(answers["sh"], "/bin/sh /bin/busybox image");
    // busybox's shell answers the runner's commands with its own applets,
    // its watchdog among them, before any program on PATH.
    EXPECT_EQ(answers["touch"], "touch /bin/busybox image");
    EXPECT_EQ(answers["mount"], "mount /bin/busybox image");
    EXPECT_EQ(answers["watchdog"], "watchdog /bin/busybox image");
    // The validator's shell and uname are busybox's ARM programs: uname
    // answers with the emulator's CPU and the scenario's release, and the
    // environment carries the personality to each of them.
    EXPECT_THAT(object["stdout"].get<std::string>(),
                HasSubstr("validator: 2.6.35.3-00227-geccd148 armv5tel "
                          "2.6.35\n"));
    // busybox's mount made the new RAM disk.
    EXPECT_THAT(object["deviceMounts"], Contains("tmpfs at /tmp/ramdisk"));
    // Debian's busybox has no pkill: the service manager is never
    // interrupted, as on a device whose image lacks it.
    EXPECT_THAT(object["stderr"].get<std::string>(),
                HasSubstr("sh: pkill: not found"));
    EXPECT_EQ(object["serviceManagerInterrupts"], 0);
    // busybox's shell answers the hand-off with its own watchdog applet,
    // and the kernel's record of the run's execs shows the shell the
    // runner started executing itself under that name: the hand-off is
    // seen there, and the whole run passes.
    EXPECT_THAT(object["handOffFaults"], ::testing::IsEmpty());
    EXPECT_EQ(object["watchdogCalls"],
              Json::parse(R"(["/dev/watchdog -T 5"])"));
    EXPECT_EQ(status, 0) << out_;
    std::vector<std::string> ran;
    for (const Json& exec : object["execRecord"]["execs"]) {
      std::string argv;
      for (const Json& arg : exec["argv"]) {
        argv += (argv.empty() ? "" : " ") + arg.get<std::string>();
      }
      ran.push_back(exec["startedBy"].get<std::string>() + ": " + argv + " = " +
                    exec["path"].get<std::string>() + " " +
                    exec["program"].get<std::string>() + " " +
                    (exec["arm"].get<bool>() ? "ARM " : "") +
                    exec["from"].get<std::string>());
    }
    // Every shell command ran in the image's ARM busybox; the feeder is
    // the stand-in, the validator the container's, and the runner's own
    // search for pkill finds nothing.
    for (const char* line : {
             "runner: sh -c touch /etc/upgrade_started = /bin/sh "
             "/bin/busybox ARM image",
             "runner: sh -c umount /tmp/ramdisk/ = /bin/sh /bin/busybox "
             "ARM image",
             "runner: mount -t tmpfs -o size=45M,mode=0755 /tmp/ramdisk/ = "
             "/bin/sh /bin/busybox ARM image",
             "runner: /opt/wdfeeder = /opt/wdfeeder /opt/wdfeeder stand-in",
             "runner: /tmp/ramdisk/fs-validator /tmp/ramdisk/kernel_image "
             "/tmp/ramdisk/filesystem.db = /tmp/ramdisk/fs-validator "
             "/tmp/ramdisk/fs-validator container",
             "runner: pkill -9 -x -- wdfeeder = /bin/pkill  ",
             "runner: watchdog /dev/watchdog -T 5 = /bin/sh /bin/busybox ARM "
             "image",
         }) {
      EXPECT_THAT(ran, Contains(line));
    }
    EXPECT_EQ(object["execRecord"]["why"], "");
    // The human report says the same.
    EXPECT_EQ(Rehearse({container, "--root-image", image}), 0) << err_;
    for (const char* line : {
             "    sh         /bin/sh -> /bin/busybox, the image's\n",
             "    watchdog   the shell's own (/bin/busybox), the image's\n",
             "    pkill      nothing answers it: missing from the image\n",
             "    /opt/wdfeeder /opt/wdfeeder, a stand-in\n",
             "    runner          \"watchdog\" \"/dev/watchdog\" \"-T\" \"5\": "
             "/bin/sh -> /bin/busybox, ARM, the image's\n",
         }) {
      EXPECT_THAT(out_, HasSubstr(line));
    }
  }
}

// One entry of a hostile image.
struct Entry {
  const char* name;
  unsigned int type;   // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR
  const char* target;  // a link's
  std::int64_t size;   // a file's declared size
};

std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return {"(cannot read " + folder + ")"};
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

void WriteImage(const std::string& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_add_filter_xz(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& entry : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, entry.name);
    archive_entry_set_filetype(e, entry.type);
    archive_entry_set_perm(e, 0755);
    if (entry.type == AE_IFLNK) archive_entry_set_symlink(e, entry.target);
    if (entry.type == AE_IFREG) {
      archive_entry_set_size(e, entry.size);
      // A sparse file: only its last byte is data.
      if (entry.size > 1) archive_entry_sparse_add_entry(e, entry.size - 1, 1);
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK)
        << archive_error_string(a);
    if (entry.type == AE_IFREG && entry.size > 0) {
      ASSERT_EQ(archive_write_data(a, "x", 1), 1);
    }
    archive_entry_free(e);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// Each hostile image is refused before the run, with the reason, or
// contained: nothing of it reaches this machine, and what the device is
// not given is said.
TEST_F(RootImageRehearseTest, HostileImagesAreRefusedOrContained) {
  VEMO_REQUIRE_SIMULATOR();
  const std::string container = WriteContainer("ud-1.0.bin", kValidator);
  const std::string outside = dir_ + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    int status;
    const char* says;  // on standard error, or in the JSON's warnings
  };
  const std::string escape = "../../../../../../../../.." + outside + "/x";
  const Case cases[] = {
      {"climbs out", {{escape.c_str(), AE_IFREG, "", 1}}, 2, "leads outside"},
      {"absolute", {{"/etc/passwd", AE_IFREG, "", 1}}, 2, "leads outside"},
      {"writes through its own link",
       {{"up", AE_IFLNK, outside.c_str(), 0}, {"up/x", AE_IFREG, "", 1}},
       2,
       "leads through /up"},
      {"a huge sparse entry",
       {{"var/huge", AE_IFREG, "", 1ll << 40}},
       2,
       "(see the root size)"},
      // Made inside the simulator: its /usr/sbin, where the stand-ins go,
      // is a link out of the tree.
      {"a folder of the simulator's as a link out",
       {{"usr", AE_IFDIR, "", 0}, {"usr/sbin", AE_IFLNK, outside.c_str(), 0}},
       2,
       "the root image's /usr/sbin is not a folder"},
      {"a device node",
       {{"dev", AE_IFDIR, "", 0}, {"dev/console", AE_IFCHR, "", 0}},
       1,
       "not made on the simulated device: character device /dev/console"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image =
        dir_ + "/hostile" + std::to_string(index++) + ".tar.xz";
    WriteImage(image, c.entries);
    Json object;
    const int status =
        RehearseJson({container, "--root-image", image}, &object);
    EXPECT_EQ(status, c.status) << err_;
    if (c.status == 2) {
      EXPECT_THAT(err_, HasSubstr(c.says));
      EXPECT_EQ(object["rehearsed"], false);
    } else {
      EXPECT_THAT(object["warnings"], Contains(HasSubstr(c.says)));
      EXPECT_THAT(object["rootImage"]["notCreated"],
                  Contains("character device /dev/console"));
    }
    EXPECT_THAT(Listing(outside), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace tools
}  // namespace vemo
