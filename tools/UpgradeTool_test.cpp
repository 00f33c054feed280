// Runs the built upgrade-tool as a separate process, the way people and
// scripts use it, and checks exit statuses, output and files left behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "testing/InnerHeaderList.h"
#include "testing/JsonChecks.h"
#include "testing/Payload.h"
#include "testing/ScratchDir.h"
#include "testing/Shell.h"
#include "testing/SignedContainer.h"
#include "testing/TestFiles.h"
#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/UpgradeFile.h"

extern char** environ;

namespace vemo {
namespace tools {
namespace {

using test::Exists;
using test::Json;
using test::JsonBytes;
using test::Padded;
using test::ParseJsonObject;
using test::Pattern;
using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;
using vemo::upgradeFile::UpgradeFile;

struct Result {
  int status = -1;  // exit status, or -1 when the tool did not exit normally
  std::string out;
  std::string err;
};

// Runs upgrade-tool with `args`; its stdout and stderr go to files of a
// scratch directory of their own so that they never show up in the
// directories under test.
Result RunTool(const std::vector<std::string>& args) {
  ScratchDir logs;
  const std::string outPath = logs.File("stdout");
  const std::string errPath = logs.File("stderr");
  std::vector<std::string> argvStrings = {UPGRADE_TOOL_PATH};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argvStrings) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Result result;
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << argv[0] << " failed: " << rc;
    return result;
  }
  int wstatus = 0;
  if (::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  }
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class UpgradeToolTest : public ::testing::Test {
 protected:
  // Three inputs of 10, 0 and 70000 bytes in `dir_`.
  void SetUp() override {
    payloads_ = {Pattern(10, 7), Pattern(0, 8), Pattern(70000, 9)};
    for (std::size_t i = 0; i < payloads_.size(); ++i) {
      WriteFile(File(i), payloads_[i]);
    }
  }
  std::string File(std::size_t i) const {
    return dir_.File("in" + std::to_string(i));
  }
  std::string Container() const { return dir_.File("ud.bin"); }
  bool HoldsTemporaryFile(pid_t pid) const;
  // Packs the three inputs with only their order as fields.
  void PackPlain() {
    Result r = RunTool({"pack", "-o", Container(), File(0), File(1), File(2)});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // A copy of the build's upgrader without a key section, whether the
  // build has keys (the signed stage's) or not.
  std::string KeylessUpgrader() {
    const std::string tool = UPGRADE_TOOL_PATH;
    const std::string upgrader = tool.substr(0, tool.rfind('/')) + "/upgrader";
    const std::string keyless = dir_.File("keyless-upgrader");
    const test::ShellResult made =
        test::Shell("objcopy --remove-section=.vemo_trusted_keys " + upgrader +
                    " " + keyless + " 2>&1");
    EXPECT_EQ(made.status, 0) << made.out;
    return keyless;
  }

  ScratchDir dir_;
  std::vector<std::string> payloads_;
};

TEST_F(UpgradeToolTest, PackInspectExtractRoundTrip) {
  Result pack = RunTool({"pack",
                         "-o",
                         Container(),
                         "--word16",
                         "0xBEEF",
                         "--text32=release 1.2",
                         "--text16",
                         "sixteen bytes 16",
                         "--text8a",
                         "a",
                         "--number32a",
                         "4294967295",
                         "--text8b",
                         "",
                         "--text8c",
                         "12345678",
                         "--number32b=0x10",
                         "--file-number32a",
                         "7",
                         "--file-text32",
                         "boot",
                         File(0),
                         File(1),
                         "--file-number32b",
                         "0XfFfFfFfF",
                         "--file-text32",
                         std::string(32, 'k'),
                         File(2)});
  ASSERT_EQ(pack.status, 0) << pack.err;
  EXPECT_EQ(pack.err, "");
  EXPECT_EQ(dir_.Entries(),
            (std::vector<std::string>{"in0", "in1", "in2", "ud.bin"}));

  // The fields given on the command line are what the device's reader sees.
  UpgradeFile reader(Container());
  test::InnerHeaderList headers;
  reader.SetObserver(&headers);
  ASSERT_TRUE(reader.ParseFile()) << reader.ErrorMessage();
  const auto& info = reader.Information();
  EXPECT_EQ(info.word16, 0xBEEF);
  EXPECT_EQ(info.text32, Padded("release 1.2", 32));
  EXPECT_EQ(info.text16, "sixteen bytes 16");
  EXPECT_EQ(info.text8a, Padded("a", 8));
  EXPECT_EQ(info.number32a, 4294967295u);
  EXPECT_EQ(info.text8b, std::string(8, '\0'));
  EXPECT_EQ(info.text8c, "12345678");
  EXPECT_EQ(info.number32b, 16u);
  EXPECT_EQ(info.fileSize, 70010u);
  ASSERT_EQ(reader.InnerFileCount(), 3u);
  ASSERT_EQ(headers.headers.size(), 3u);
  EXPECT_EQ(headers.headers[0].number32a, 7u);
  EXPECT_EQ(headers.headers[0].text32, Padded("boot", 32));
  // Per-file options apply to one FILE only.
  EXPECT_EQ(headers.headers[1].number32a, 0u);
  EXPECT_EQ(headers.headers[1].text32, std::string(32, '\0'));
  EXPECT_EQ(headers.headers[2].number32b, 0xFFFFFFFFu);
  EXPECT_EQ(headers.headers[2].text32, std::string(32, 'k'));

  Result json = RunTool({"inspect", "--json", Container()});
  ASSERT_EQ(json.status, 0) << json.err;
  Json object;
  ASSERT_TRUE(ParseJsonObject(json.out, &object));
  EXPECT_EQ(object["valid"], true);
  EXPECT_EQ(object["error"], nullptr);
  EXPECT_EQ(JsonBytes(object["container"]), Container());
  const Json& header = object["header"];
  EXPECT_EQ(header["word16"], 0xBEEF);
  EXPECT_EQ(JsonBytes(header["text32"]), Padded("release 1.2", 32));
  EXPECT_EQ(JsonBytes(header["text8a"]), Padded("a", 8));
  EXPECT_EQ(JsonBytes(header["text8b"]), std::string(8, '\0'));
  // Beside the exact field, the text as packed, for a script to compare.
  EXPECT_EQ(header["text32Unpadded"], "release 1.2");
  EXPECT_EQ(header["text8aUnpadded"], "a");
  EXPECT_EQ(header["text8bUnpadded"], "");
  EXPECT_EQ(header["number32a"], 4294967295u);
  EXPECT_EQ(header["fileSize"], 70010);
  EXPECT_EQ(header["headerDigest"].get<std::string>().size(), 32u);
  const Json& inner = object["innerFiles"];
  ASSERT_EQ(inner.size(), 3u) << json.out;
  const struct {
    unsigned payloadOffset;
    unsigned size;
    unsigned number32a;
  } kRows[] = {{256, 10, 7}, {394, 0, 0}, {522, 70000, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("inner file " + std::to_string(i));
    EXPECT_EQ(inner[i]["index"], i);
    EXPECT_EQ(inner[i]["payloadOffset"], kRows[i].payloadOffset);
    EXPECT_EQ(inner[i]["size"], kRows[i].size);
    EXPECT_EQ(inner[i]["number32a"], kRows[i].number32a);
    EXPECT_EQ(inner[i]["verified"], true);
  }
  EXPECT_EQ(inner[2]["number32b"], 0xFFFFFFFFu);
  EXPECT_EQ(JsonBytes(inner[2]["text32"]), std::string(32, 'k'));
  EXPECT_EQ(inner[2]["text32Unpadded"], std::string(32, 'k'));
  EXPECT_EQ(inner[1]["text32Unpadded"], "");

  EXPECT_TRUE(test::MatchesSchema("inspect", json.out));

  // Standard output holds the report alone; the reader's progress lines
  // come only with --verbose, on standard error.
  Result human = RunTool({"inspect", Container()});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.err, "");
  EXPECT_FALSE(Contains(human.out, "Upgrade file size")) << human.out;
  EXPECT_FALSE(Contains(human.out, "Bytes to read")) << human.out;
  Result verbose = RunTool({"inspect", "--verbose", Container()});
  EXPECT_EQ(verbose.out, human.out);
  EXPECT_TRUE(Contains(verbose.err, "Upgrade file size70010\n")) << verbose.err;
  std::string paddedText32 = "\"release 1.2";
  for (int i = 0; i < 21; ++i) paddedText32 += "\\0";
  EXPECT_TRUE(Contains(human.out, "text32        " + paddedText32 + "\"\n"))
      << human.out;
  EXPECT_TRUE(Contains(human.out, "Valid: yes")) << human.out;

  for (std::size_t i = 0; i < payloads_.size(); ++i) {
    SCOPED_TRACE("index " + std::to_string(i));
    const std::string dest = dir_.File("out" + std::to_string(i));
    Result extract = RunTool({"extract", Container(), std::to_string(i), dest});
    ASSERT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(extract.out, "");
    EXPECT_EQ(extract.err, "");
    EXPECT_EQ(ReadFile(dest), payloads_[i]);
  }
}

// Refused pack command lines: each exits 2 with a message and leaves neither
// OUT nor a temporary file. "IN" and "OUT" stand for an input and the
// container path.
struct PackRefusal {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

const PackRefusal kPackRefusals[] = {
    {"word16TooLarge",
     {"--word16", "65536", "IN"},
     "out of range (0 to 65535)"},
    {"number32aTooLarge",
     {"--number32a", "4294967296", "IN"},
     "--number32a: '4294967296' is out of range"},
    {"number32bHexTooLarge",
     {"--number32b", "0x100000000", "IN"},
     "out of range (0 to 4294967295)"},
    {"fileNumberTooLarge",
     {"--file-number32a", "99999999999999999999999", "IN"},
     "out of range"},
    {"numberBadSyntax", {"--word16", "12a", "IN"}, "not a decimal"},
    {"numberNegative", {"--number32a", "-1", "IN"}, "not a decimal"},
    {"numberEmptyHex", {"--number32b", "0x", "IN"}, "not a decimal"},
    {"numberEmpty", {"--word16=", "IN"}, "not a decimal"},
    {"text8aTooLong", {"--text8a", "123456789", "IN"}, "text8a is 9 bytes"},
    {"text32TooLong",
     {"--text32", std::string(33, 't'), "IN"},
     "text32 is 33 bytes"},
    {"fileText32TooLong",
     {"IN", "--file-text32", std::string(40, 't'), "IN"},
     "text32 is 40 bytes"},
    {"missingInput", {"IN", "NOSUCH"}, "No such file or directory"},
    {"noFile", {"--word16", "1"}, "no FILE"},
    {"unknownOption", {"--text64", "x", "IN"}, "unknown option '--text64'"},
    {"optionWithoutValue",
     {"IN", "--text32"},
     "option '--text32' needs a value"},
    {"fileOptionWithoutFile", {"IN", "--file-text32", "x"}, "not followed"},
    {"headerOptionTwice",
     {"--word16", "1", "IN", "--word16", "2"},
     "option '--word16' is given twice"},
    {"fileOptionTwice",
     {"--file-number32a", "1", "--file-number32a", "2", "IN"},
     "given twice for one FILE"},
};

// Keeps GoogleTest from dumping the case's bytes into every test name line.
void PrintTo(const PackRefusal& refusal, std::ostream* os) {
  *os << refusal.name;
}

class PackRefusalTest : public UpgradeToolTest,
                        public ::testing::WithParamInterface<PackRefusal> {};

TEST_P(PackRefusalTest, ExitsTwoAndLeavesNothing) {
  std::vector<std::string> args = {"pack", "-o", Container()};
  for (const std::string& arg : GetParam().args) {
    if (arg == "IN") {
      args.push_back(File(0));
    } else if (arg == "NOSUCH") {
      args.push_back(dir_.File("nosuch"));
    } else {
      args.push_back(arg);
    }
  }
  const std::vector<std::string> before = dir_.Entries();
  Result r = RunTool(args);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Contains(r.err, GetParam().message)) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(Exists(Container()));
  EXPECT_EQ(dir_.Entries(), before);
}

// Whether `pid` has its temporary file open: an unnamed one shows in
// /proc as a deleted file of the directory, a named one as ".ud.bin.*".
bool UpgradeToolTest::HoldsTemporaryFile(pid_t pid) const {
  for (const std::string& entry : dir_.Entries()) {
    if (entry.rfind(".ud.bin.", 0) == 0) return true;
  }
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    char target[4096];
    const ssize_t n = ::readlink((fds + "/" + entry->d_name).c_str(), target,
                                 sizeof target - 1);
    if (n <= 0) continue;
    const std::string text(target, static_cast<std::size_t>(n));
    if (text.rfind(dir_.File(""), 0) == 0 &&
        text.find("(deleted)") != std::string::npos) {
      found = true;
    }
  }
  ::closedir(dir);
  return found;
}

// An interrupted pack removes the temporary file it was writing, however
// large, and leaves the directory as it was. The input is large enough
// (sparse) that the signal lands while the temporary file is being written.
TEST_F(UpgradeToolTest, InterruptedPackLeavesNothingBehind) {
  const std::string input = dir_.File("large");
  test::MakeSparseFile(input, std::uint64_t{1} << 29);
  // SIGXFSZ comes from a file-size limit of 32 MiB (65536 blocks of 512
  // bytes) that the shell starting pack sets; the others are sent while
  // the temporary file is being written. No core file is written by the
  // signals whose default writes one. SIGKILL cannot be handled: only an
  // unnamed temporary file is gone with the process.
  const std::string pack =
      std::string(UPGRADE_TOOL_PATH) + " pack -o " + Container() + " " + input;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                  SIGVTALRM, SIGPWR, SIGXFSZ, SIGKILL}) {
    SCOPED_TRACE(sig);
    const std::vector<std::string> before = dir_.Entries();
    const std::string limit = sig == SIGXFSZ ? "ulimit -f 65536; " : "";
    std::vector<std::string> args = {"/bin/sh", "-c",
                                     "ulimit -c 0; " + limit + "exec " + pack};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(
        posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    if (sig != SIGXFSZ) {
      // The temporary file is open once the first pass is done: unnamed, or
      // beside OUT where the file system has no unnamed files.
      bool writing = false;
      for (int i = 0; i < 2000 && !writing; ++i) {
        writing = HoldsTemporaryFile(pid);
        if (!writing) ::usleep(10000);
      }
      EXPECT_TRUE(writing) << "no temporary file appeared";
      ::kill(pid, sig);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(dir_.Entries(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PackRefusalTest,
                         ::testing::ValuesIn(kPackRefusals),
                         [](const ::testing::TestParamInfo<PackRefusal>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(UpgradeToolTest, DoubleDashEndsOptions) {
  WriteFile(dir_.File("-x"), "dash");
  Result r = RunTool({"pack", "-o", Container(), "--", dir_.File("-x")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string dest = dir_.File("out");
  ASSERT_EQ(RunTool({"extract", Container(), "0", dest}).status, 0);
  EXPECT_EQ(ReadFile(dest), "dash");
}

TEST_F(UpgradeToolTest, CorruptedContainerIsInvalid) {
  PackPlain();
  // Flip one payload byte of inner file 2 (its payload starts at 522).
  std::string bytes = ReadFile(Container());
  bytes[522 + 100] = static_cast<char>(bytes[522 + 100] ^ 0x01);
  WriteFile(Container(), bytes);

  Result human = RunTool({"inspect", Container()});
  EXPECT_EQ(human.status, 1);
  EXPECT_TRUE(Contains(human.err, "Header MD5 check failed")) << human.err;
  EXPECT_TRUE(Contains(human.out, "Valid: no")) << human.out;
  // Inner files 0 and 1 verified; the row of 2 says where and why it stopped.
  EXPECT_TRUE(Contains(human.out, "\n  1      394 ")) << human.out;
  EXPECT_TRUE(Contains(human.out, "\n  2      522 ")) << human.out;
  EXPECT_TRUE(Contains(human.out, "no        (Header MD5 check failed)"))
      << human.out;

  Result json = RunTool({"inspect", "--json", Container()});
  EXPECT_EQ(json.status, 1);
  Json object;
  ASSERT_TRUE(ParseJsonObject(json.out, &object));
  EXPECT_EQ(object["valid"], false);
  EXPECT_EQ(object["error"], "Header MD5 check failed");
  const Json& inner = object["innerFiles"];
  ASSERT_EQ(inner.size(), 3u) << json.out;
  EXPECT_EQ(inner[1]["verified"], true);
  EXPECT_EQ(inner[2], Json::parse(R"({"index": 2, "payloadOffset": 522,
      "verified": false, "error": "Header MD5 check failed"})"));
  EXPECT_TRUE(Contains(json.err, "Header MD5 check failed")) << json.err;

  // Nothing is extracted from a container that does not verify, not even an
  // inner file that did.
  const std::string dest = dir_.File("out");
  Result extract = RunTool({"extract", Container(), "0", dest});
  EXPECT_EQ(extract.status, 1);
  EXPECT_TRUE(Contains(extract.err, "Header MD5 check failed")) << extract.err;
  EXPECT_FALSE(Exists(dest));
}

TEST_F(UpgradeToolTest, BrokenContainerHeaderShowsNoFields) {
  PackPlain();
  std::string bytes = ReadFile(Container());
  bytes[8] = 'X';  // inside text32, covered by the header digest
  WriteFile(Container(), bytes);
  Result json = RunTool({"inspect", "--json", Container()});
  EXPECT_EQ(json.status, 1);
  Json object;
  ASSERT_TRUE(ParseJsonObject(json.out, &object));
  EXPECT_EQ(object["header"], nullptr);
  EXPECT_EQ(object["innerFiles"], Json::array());
  EXPECT_TRUE(Contains(json.err, "Unable to parse header")) << json.err;
}

// Whether the device would install the container is shown apart from
// whether it verifies, and does not change the exit status: each of these
// verifies, so inspect exits 0 whatever it says of installing.
TEST_F(UpgradeToolTest, InspectSaysWhetherTheDeviceCanInstall) {
  WriteFile(dir_.File("validator"), "#!/bin/sh\nexit 0\n");
  WriteFile(dir_.File("empty"), "");
  struct Case {
    const char* what;
    std::vector<std::string> inputs;
    std::string reason;  // empty: installable
  } cases[] = {
      {"five inner files",
       {File(0), File(1), dir_.File("validator"), File(2), File(0)},
       ""},
      {"three inner files",
       {File(0), File(1), dir_.File("validator")},
       "inner file 3 is missing (the device needs inner files 2, 3 and 4)"},
      {"four inner files",
       {File(0), File(1), dir_.File("validator"), File(2)},
       "inner file 4 is missing (the device needs inner files 2, 3 and 4)"},
      {"an empty validator",
       {File(0), File(1), dir_.File("empty"), File(2), File(0)},
       "the validator (inner file 2) is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"pack", "-o", Container()};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    ASSERT_EQ(RunTool(args).status, 0);
    Result human = RunTool({"inspect", Container()});
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_TRUE(Contains(human.out, "Valid: yes\n")) << human.out;
    EXPECT_TRUE(Contains(
        human.out, c.reason.empty() ? "\nInstallable: yes\n"
                                    : "\nInstallable: no (" + c.reason + ")\n"))
        << human.out;
    Result json = RunTool({"inspect", "--json", Container()});
    EXPECT_EQ(json.status, 0) << json.err;
    Json object;
    ASSERT_TRUE(ParseJsonObject(json.out, &object)) << json.out;
    EXPECT_EQ(object["installable"], c.reason.empty());
    if (c.reason.empty()) {
      EXPECT_EQ(object["installableReason"], nullptr);
    } else {
      EXPECT_EQ(object["installableReason"], c.reason);
    }
  }

  // A container that does not verify cannot be installed either.
  std::string bytes = ReadFile(Container());
  bytes[8] = 'X';
  WriteFile(Container(), bytes);
  Result broken = RunTool({"inspect", "--json", Container()});
  EXPECT_EQ(broken.status, 1);
  Json object;
  ASSERT_TRUE(ParseJsonObject(broken.out, &object)) << broken.out;
  EXPECT_EQ(object["installable"], false);
  EXPECT_EQ(object["installableReason"], "the container does not verify");
}

// Neither a key file nor a container that is a FIFO holds a tool: each is
// refused at once.
TEST_F(UpgradeToolTest, FifosAreRefusedWithoutBlocking) {
  PackPlain();
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(RunTool({"keygen", "-o", dir_.File("k")}).status, 0);
  const std::string key = dir_.File("k") + ".key";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"inspect", "--trusted-keys", fifo, Container()},
       2,
       fifo + " is not a regular file"},
      {{"sign", "--key", fifo, "--product", "p", "--security-version", "1",
        Container()},
       2,
       fifo + " is not a regular file"},
      {{"sign", "--key", key, "--product", "p", "--security-version", "1",
        fifo},
       2,
       fifo + " is not a regular file"},
      {{"inspect", fifo}, 2, fifo + " is not a regular file"},
      {{"trusted-keys", fifo}, 2, fifo + " is not an ELF program"},
      {{"rehearse", Container(), "--scenarios", fifo},
       2,
       fifo + " is not a regular file"},
      {{"extract", fifo, "0", dir_.File("out")},
       2,
       fifo + " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Result r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
}

// Failures of the reader: exit 1 with the reader's text on stderr, and
// beside it the tool's own words for where and why.
// What inspect prints of its command line is escaped as the container's
// texts are: an ESC in a path never reaches the terminal, valid UTF-8 is
// shown as itself.
TEST_F(UpgradeToolTest, InspectEscapesThePathItShows) {
  Result r =
      RunTool({"pack", "-o", Container(), "--text32", "caf\xc3\xa9", File(0)});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string odd = dir_.File("caf\xc3\xa9\x1b[2J.bin");
  ASSERT_EQ(::rename(Container().c_str(), odd.c_str()), 0);
  r = RunTool({"inspect", odd});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(
      r.out, "Container " + dir_.File("caf\xc3\xa9\\x1b[2J.bin") + "\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "text32        \"caf\xc3\xa9\\0")) << r.out;
  EXPECT_FALSE(Contains(r.out, "\x1b")) << r.out;
}

// trusted-keys reads the section a device build carries its keys in; here
// a copy of the host upgrader is given one, as the build would.
TEST_F(UpgradeToolTest, TrustedKeysListsTheSectionAlsoInJson) {
  std::vector<std::string> keys;
  std::vector<std::string> ids;
  for (const char* name : {"a", "b"}) {
    ASSERT_EQ(RunTool({"keygen", "-o", dir_.File(name)}).status, 0);
    const std::string pub = ReadFile(dir_.File(name) + ".pub");
    // "ed25519 KEY ID\n"
    keys.push_back(pub.substr(8, 64));
    ids.push_back(pub.substr(73, 16));
  }
  auto section = [&keys](std::uint32_t count) {
    std::string bytes("vemo trusted 1\0\0", 16);
    bytes += std::string("vemo-demo") + std::string(7, '\0');
    for (std::uint32_t n : {7u, count}) {
      for (int shift = 24; shift >= 0; shift -= 8) {
        bytes += static_cast<char>((n >> shift) & 0xFF);
      }
    }
    for (const std::string& hex : keys) {
      for (std::size_t i = 0; i < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
    }
    return bytes;
  };
  const std::string upgrader = KeylessUpgrader();
  auto build = [&](const std::string& name, std::uint32_t count) {
    WriteFile(dir_.File("section"), section(count));
    const test::ShellResult made = test::Shell(
        "objcopy --add-section .vemo_trusted_keys=" + dir_.File("section") +
        " " + upgrader + " " + dir_.File(name) + " 2>&1");
    EXPECT_EQ(made.status, 0) << made.out;
    return dir_.File(name);
  };
  const std::string keyed = build("keyed", 2);
  const std::string damaged = build("damaged", 3);

  const Result human = RunTool({"trusted-keys", keyed});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out,
            "Product: \"vemo-demo\"\nLowest security version: 7\n"
            "Key: " +
                ids[0] + "\nKey: " + ids[1] + "\n");

  const Result json = RunTool({"trusted-keys", "--json", keyed});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(test::MatchesSchema("trusted-keys", json.out));
  test::Json object;
  ASSERT_TRUE(test::ParseJsonObject(json.out, &object));
  EXPECT_EQ(object["product"], "vemo-demo");
  // The product as inspect shows a trailer's: without its NUL padding.
  EXPECT_EQ(object["productHex"], "76656d6f2d64656d6f");
  EXPECT_EQ(object["lowestSecurityVersion"], 7);
  EXPECT_EQ(object["keyIds"], test::Json(ids));
  EXPECT_EQ(object["upgrader"], keyed);

  // Every failure is the failure object, with the command's exit status.
  const struct {
    std::vector<std::string> args;
    int status;
  } failures[] = {
      {{"trusted-keys", "--json", upgrader}, 1},
      {{"trusted-keys", "--json", damaged}, 1},
      {{"trusted-keys", "--json", dir_.File("nosuch")}, 2},
      {{"trusted-keys", "--json"}, 2},
      {{"trusted-keys", "--json", "--bogus", keyed}, 2},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.args.back());
    const Result r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(test::MatchesSchema("trusted-keys", r.out));
    ASSERT_TRUE(test::ParseJsonObject(r.out, &object));
    EXPECT_EQ(object["exitStatus"], c.status);
  }
}

// One rule for every command: 0 success; 1 an invalid container or a
// failed operation; 2 a usage error or refused input, a missing input file
// and an output folder that is not there included.
TEST_F(UpgradeToolTest, EveryCommandKeepsTheExitStatusRule) {
  PackPlain();
  std::string bytes = ReadFile(Container());
  bytes[522 + 100] = static_cast<char>(bytes[522 + 100] ^ 1);
  const std::string flipped = dir_.File("flipped.bin");
  WriteFile(flipped, bytes);
  const std::string missing = dir_.File("nosuch");
  const std::string noFolder = dir_.File("nodir/out");
  const std::string upgrader = KeylessUpgrader();
  const std::string key = dir_.File("k");
  const std::vector<std::string> sign = {
      "sign", "--key", key + ".key", "--product", "p", "--security-version",
      "1"};
  auto signing = [&sign](const std::string& container) {
    std::vector<std::string> args = sign;
    args.push_back(container);
    return args;
  };
  const struct {
    std::vector<std::string> args;
    int status;
    const char* json = "";  // a part of standard output, with --json
  } cases[] = {
      {{"keygen", "-o", key}, 0},
      {{"keygen", "-o", key}, 2},  // exists: never replaced
      {{"keygen", "-o", dir_.File("nodir/k")}, 2},
      {{"keygen"}, 2},
      {{"pack", "-o", dir_.File("p.bin"), File(0)}, 0},
      {{"pack", "-o", dir_.File("p.bin"), missing}, 2},
      {{"pack", "-o", noFolder, File(0)}, 2},
      {{"pack", File(0)}, 2},
      {{"inspect", Container()}, 0},
      {{"inspect", flipped}, 1},
      {{"inspect", missing}, 2},
      {{"inspect", "--json", missing}, 2, "\"exitStatus\":2,"},
      {{"inspect", "--json", flipped}, 1, "\"valid\":false,"},
      {{"inspect", "--trusted-keys", missing, Container()}, 2},
      {{"inspect"}, 2},
      {{"inspect", "-v", "-q", Container()}, 2},
      {{"inspect", "--json", "--quiet", "--verbose", Container()},
       2,
       "\"error\":\"--verbose (-v) and --quiet (-q) cannot be given "
       "together\""},
      {{"extract", Container(), "0", dir_.File("x")}, 0},
      {{"extract", flipped, "0", dir_.File("x")}, 1},
      {{"extract", missing, "0", dir_.File("x")}, 2},
      {{"extract", Container(), "0", noFolder}, 2},
      {{"extract", Container()}, 2},
      {{"extract", "-vq", Container(), "0", dir_.File("x")}, 2},
      {signing(Container()), 0},
      {signing(flipped), 1},
      {signing(missing), 2},
      {{"sign", "--key", missing, "--product", "p", "--security-version", "1",
        Container()},
       2},
      {{"sign", Container()}, 2},
      {{"trusted-keys", upgrader}, 1},  // a build without keys
      {{"trusted-keys", missing}, 2},
      {{"trusted-keys"}, 2},
      {{"rehearse", missing}, 2},
      {{"rehearse", "--json", missing}, 2, "\"rehearsed\":false,"},
      {{"rehearse"}, 2},
      {{"unpack"}, 2},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const Result r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err, "");
    }
    EXPECT_TRUE(Contains(r.out, c.json)) << r.out;
  }
}

TEST_F(UpgradeToolTest, ReaderFailuresExitOne) {
  PackPlain();
  // A copy with one payload byte of inner file 2 flipped, and one whose
  // container header is damaged.
  std::string bytes = ReadFile(Container());
  const std::string flipped = dir_.File("flipped.bin");
  bytes[522 + 100] = static_cast<char>(bytes[522 + 100] ^ 1);
  WriteFile(flipped, bytes);
  bytes = ReadFile(Container());
  bytes[40] = static_cast<char>(bytes[40] ^ 1);
  const std::string badHeader = dir_.File("header.bin");
  WriteFile(badHeader, bytes);
  ASSERT_EQ(::mkdir(dir_.File("dir").c_str(), 0755), 0);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"inspect", flipped},
       flipped + ": inner file 2: its payload's MD5 does not match the "
                 "digest in its header (Header MD5 check failed)"},
      {{"extract", flipped, "0", dir_.File("out")},
       "inner file 2: its payload's MD5 does not match"},
      {{"inspect", badHeader},
       "the container header's MD5 does not match its bytes (Unable to "
       "parse header)"},
      {{"extract", Container(), "3", dir_.File("out")},
       "no inner file 3: it holds 3, numbered from 0 (Invalid offset)"},
      {{"extract", Container(), "0", dir_.File("dir")},
       dir_.File("dir") + ": DEST is a directory"},
  };
  for (const Case& c : cases) {
    Result r = RunTool(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
}

TEST_F(UpgradeToolTest, UsageErrorsExitTwo) {
  PackPlain();
  const std::vector<std::string> cases[] = {
      {},
      {"unpack"},
      {"inspect"},
      {"inspect", Container(), Container()},
      {"inspect", "--yaml", Container()},
      {"extract", Container(), "0"},
      {"extract", Container(), "first", dir_.File("out")},
      {"extract", Container(), "4294967296", dir_.File("out")},
      {"pack", File(0)},
      {"pack", "-o", "", File(0)},
  };
  for (const auto& args : cases) {
    Result r = RunTool(args);
    std::string line;
    for (const std::string& a : args) line += a + " ";
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_NE(r.err, "") << line;
  }
  EXPECT_FALSE(Exists(dir_.File("out")));
}

// The commands, as the tool's own table lists them: no test keeps a copy.
std::vector<std::string> Commands() {
  const Result listed = RunTool({"--describe", "commands"});
  EXPECT_EQ(listed.status, 0);
  std::vector<std::string> names;
  std::string::size_type at = 0;
  for (std::string::size_type end;
       (end = listed.out.find('\n', at)) != std::string::npos; at = end + 1) {
    names.push_back(listed.out.substr(at, end - at));
  }
  return names;
}

// The long options a help lists, one to a line at the left margin.
std::vector<std::string> HelpOptions(const std::string& help) {
  std::vector<std::string> options;
  std::string::size_type at = 0;
  for (std::string::size_type end;
       (end = help.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = help.substr(at, end - at);
    if (line.compare(0, 6, "  -h, ") == 0) continue;  // every command's
    if (line.compare(0, 2, "  ") != 0 || line.size() < 3 || line[2] != '-') {
      continue;
    }
    std::string::size_type name = line.find("--");
    if (name == std::string::npos) continue;
    const std::string::size_type stop = line.find_first_of(" \n", name);
    const std::string option = line.substr(name, stop - name);
    if (option != "--version") options.push_back(option);
  }
  return options;
}

TEST(UpgradeToolHelpTest, EveryCommandHasHelp) {
  const std::vector<std::string> commands = Commands();
  // The table is what the rest of this test trusts: it must not be short.
  for (const char* known : {"pack", "inspect", "extract", "keygen", "sign",
                            "trusted-keys", "rehearse"}) {
    EXPECT_NE(std::find(commands.begin(), commands.end(), known),
              commands.end())
        << known;
  }
  std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"pack", "IN", "-h"}};
  for (const std::string& command : commands) {
    cases.push_back({command, "--help"});
    cases.push_back({command, "-h"});
  }
  const std::string programHelp = RunTool({"--help"}).out;
  for (const auto& args : cases) {
    Result r = RunTool(args);
    EXPECT_EQ(r.status, 0) << args[0];
    std::string expected = "Usage: upgrade-tool ";
    if (args.size() > 1) expected += args[0] + " ";
    EXPECT_TRUE(Contains(r.out, expected)) << r.out;
    EXPECT_EQ(r.err, "");
    if (args.size() > 1) {
      EXPECT_TRUE(Contains(programHelp, "\n  " + args[0] + " "))
          << args[0] << " is not in the program's help";
    }
  }
}

// The completion the build installs is the tool's own: for each command it
// offers exactly the long options that command's help lists, and it
// completes file names whole, a name with a space included.
TEST(UpgradeToolHelpTest, CompletionOffersWhatTheHelpNames) {
  ScratchDir dir;
  const Result completion = RunTool({"--describe", "completion"});
  ASSERT_EQ(completion.status, 0);
  WriteFile(dir.File("completion"), completion.out);
  WriteFile(dir.File("a file.bin"), "x");
  ASSERT_EQ(::mkdir(dir.File("a dir").c_str(), 0755), 0);
  // Replies one to a line, sorted, after COMP_WORDS of `words` (a bash
  // list).
  auto complete = [&dir](const std::string& words) {
    return test::Shell("cd '" + dir.Path() + "' && bash -c '. ./completion; " +
                       "COMP_WORDS=(" + words +
                       "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); " +
                       "_upgrade_tool; printf \"%s\\n\" \"${COMPREPLY[@]}\"' | "
                       "LC_ALL=C sort");
  };
  for (const std::string& command : Commands()) {
    SCOPED_TRACE(command);
    const test::ShellResult offered =
        complete("upgrade-tool " + command + " --");
    ASSERT_EQ(offered.status, 0);
    std::vector<std::string> named = HelpOptions(RunTool({command, "-h"}).out);
    named.push_back("--help");
    named.push_back("--version");
    std::sort(named.begin(), named.end());
    std::string expected;
    for (const std::string& option : named) expected += option + "\n";
    EXPECT_EQ(offered.out, expected);
  }
  EXPECT_EQ(complete("upgrade-tool trus").out, "trusted-keys\n");
  EXPECT_EQ(complete("upgrade-tool help reh").out, "rehearse\n");
  EXPECT_EQ(complete("upgrade-tool inspect a").out, "a dir\na file.bin\n");
  EXPECT_EQ(complete("upgrade-tool rehearse x --plant a").out, "a dir\n");
  EXPECT_EQ(complete("upgrade-tool rehearse x --free a").out, "\n");
}

// "-" is standard input for a container that is read (a pipe or a
// redirected file) and standard output for a file that is written, which
// gets nothing from a container that does not verify or a pack that
// fails; nothing is left in $TMPDIR.
TEST_F(UpgradeToolTest, DashIsStandardInputAndOutput) {
  PackPlain();
  const std::string c = Container();
  const std::string bad = dir_.File("bad.bin");
  std::string damaged = ReadFile(c);
  damaged.back() ^= 1;
  WriteFile(bad, damaged);
  ScratchDir tmp;
  const std::string tool =
      "TMPDIR=" + tmp.Path() + " " + std::string(UPGRADE_TOOL_PATH);
  std::string byName = RunTool({"inspect", c}).out;
  for (std::size_t at = byName.find(c); at != std::string::npos;
       at = byName.find(c, at + 1)) {
    byName.replace(at, c.size(), "-");
  }
  const std::string files = File(0) + " " + File(1) + " " + File(2);
  const struct {
    std::string command;
    int status;
    std::string out;
  } cases[] = {
      {"cat " + c + " | " + tool + " inspect -", 0, byName},
      {tool + " inspect - < " + c, 0, byName},
      {"cat " + c + " | " + tool + " extract - 2 -", 0, payloads_[2]},
      {tool + " extract " + c + " 0 - < /dev/null", 0, payloads_[0]},
      {"cat " + bad + " | " + tool + " extract - 0 -", 1, ""},
      {tool + " pack -q -o - " + files, 0, ReadFile(c)},
      {tool + " pack -q -o - " + File(0) + " " + dir_.File("missing"), 2, ""},
  };
  for (const auto& run : cases) {
    SCOPED_TRACE(run.command);
    const test::ShellResult r = test::Shell(run.command + " 2>/dev/null");
    EXPECT_EQ(r.status, run.status);
    EXPECT_EQ(r.out, run.out);
  }
  EXPECT_TRUE(tmp.Entries().empty());
}

// Work on a container of more than 64 MiB draws a progress line on standard
// error when it is a terminal (here the pseudo-terminal of script(1)), not
// with --quiet, and never when standard error is a file.
TEST_F(UpgradeToolTest, LongWorkShowsProgressOnATerminalOnly) {
  WriteFile(File(1), std::string(65u << 20, 'p'));
  PackPlain();
  ASSERT_EQ(RunTool({"keygen", "-o", dir_.File("k")}).status, 0);
  const std::string key = dir_.File("k") + ".key";
  const std::string tool = UPGRADE_TOOL_PATH;
  const std::string out = dir_.File("out");
  const std::string packed = dir_.File("packed.bin");
  const std::string sign = "sign --key " + key +
                           " --product p --security-version 1 " + Container();
  const struct {
    std::string command;
    std::string args;
    bool shown;
  } cases[] = {
      {"inspect", Container(), true},
      {"inspect", "--quiet " + Container(), false},
      // The reader's own lines stand in for it.
      {"inspect", "--verbose " + Container(), false},
      {"extract", Container() + " 1 " + out, true},
      {"extract", "-q " + Container() + " 1 " + out, false},
      {"pack", "-o " + packed + " " + File(0) + " " + File(1), true},
      {"pack", "-q -o " + packed + " " + File(1), false},
      {"sign", sign.substr(5), true},
      {"sign", "--quiet " + sign.substr(5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    const test::ShellResult r =
        test::Shell("script -qec '" + tool + " " + c.command + " " + c.args +
                    " >/dev/null' /dev/null");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Contains(r.out, "\r" + c.command + ": 100% of 65 MiB"), c.shown)
        << r.out.substr(0, 200);
    EXPECT_EQ(Contains(r.out, "%"), c.shown);
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"inspect", Container()},
        {"pack", "-o", packed, File(1)},
        {"sign", "--key", key, "--product", "p", "--security-version", "1",
         packed}}) {
    SCOPED_TRACE(args[0] + " to a file");
    Result piped = RunTool(args);
    EXPECT_EQ(piped.err, "");
  }
  // With standard output on the same terminal, each row starts at the
  // first column, and the line is wiped before the result, whether the
  // container verifies or, with its last payload byte flipped, fails once
  // nearly all is read.
  for (const bool damage : {false, true}) {
    SCOPED_TRACE(damage ? "damaged" : "intact");
    PackPlain();
    if (damage) {
      std::string bytes = ReadFile(Container());
      bytes.back() ^= 1;
      WriteFile(Container(), bytes);
    }
    const test::ShellResult shared = test::Shell(
        "script -qec '" + tool + " inspect " + Container() + "' /dev/null");
    EXPECT_EQ(shared.status, damage ? 1 : 0);
    std::size_t drawn = 0;
    std::size_t last = 0;
    for (std::size_t at = shared.out.find("MiB"); at != std::string::npos;
         at = shared.out.find("MiB", at + 1)) {
      EXPECT_EQ(shared.out.substr(at + 3, 1), "\r")
          << shared.out.substr(at, 40);
      ++drawn;
      last = at + 3;
    }
    EXPECT_GT(drawn, 1u);
    // "\rinspect: 100% of 65 MiB" is 24 columns: blanked, and back to the
    // first column, before the verdict.
    const std::string wipe = "\r" + std::string(23, ' ') + "\r";
    ASSERT_EQ(shared.out.substr(last, wipe.size()), wipe)
        << shared.out.substr(last > 40 ? last - 40 : 0, 100);
    const std::string result = shared.out.substr(last + wipe.size());
    EXPECT_FALSE(Contains(result, "%")) << result;
    EXPECT_TRUE(Contains(result, damage ? "Valid: no" : "Valid: yes"))
        << result;
    EXPECT_EQ(Contains(result, "upgrade-tool inspect: "), damage) << result;
  }
}

// "help COMMAND" is the command's own help, and every form of --version
// names the version and the commit.
TEST(UpgradeToolHelpTest, HelpCommandAndVersion) {
  for (const std::string& command : Commands()) {
    SCOPED_TRACE(command);
    Result help = RunTool({"help", command});
    Result own = RunTool({command, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, own.out);
    EXPECT_TRUE(Contains(help.out, "Usage: upgrade-tool " + command + " "))
        << help.out;
    Result version = RunTool({command, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, RunTool({"--version"}).out);
  }
  Result version = RunTool({"--version"});
  EXPECT_TRUE(Contains(version.out, "upgrade-tool ")) << version.out;
  EXPECT_TRUE(Contains(version.out, "(commit ")) << version.out;
  Result helpHelp = RunTool({"help", "help"});
  EXPECT_EQ(helpHelp.status, 0);
  EXPECT_EQ(helpHelp.out, RunTool({"--help"}).out);
  EXPECT_EQ(RunTool({"help", "unpack"}).status, 2);
  EXPECT_EQ(RunTool({"help", "pack", "sign"}).status, 2);
}

// An option given twice is refused before any work, whichever the command;
// only --trusted-keys adds up.
TEST_F(UpgradeToolTest, RepeatedOptionsAreRefused) {
  PackPlain();
  const std::string out = dir_.File("out");
  const std::vector<std::string> cases[] = {
      {"inspect", "--json", "--json", Container()},
      {"inspect", "--trusted-keys", "k", "--product", "a", "--product", "b",
       Container()},
      {"sign", "--key", "a", "--key", "b", Container()},
      {"keygen", "-o", out, "--output", out},
      {"pack", "-o", out, "-o", out, File(0)},
      {"pack", "-o", out, "--text8a", "a", File(0), "--text8a", "b", File(1)},
      {"rehearse", "--free", "1M", "--free", "2M", Container()},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Result r = RunTool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Contains(r.err, "is given twice")) << r.err;
    if (args[1] == "--json") {  // the failure as JSON too
      EXPECT_TRUE(test::MatchesSchema("inspect", r.out));
      EXPECT_TRUE(Contains(r.out, "given twice")) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_FALSE(Exists(out));
  EXPECT_FALSE(Exists(out + ".key"));
}

// Every command reads its command line the same way: values after the
// option or joined by "=", "--" before operands, and anything it does not
// know refused with exit 2 before it does any work.
TEST_F(UpgradeToolTest, EveryCommandReadsOptionsAlike) {
  PackPlain();
  const std::string out = dir_.File("out");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;  // on standard error
  };
  const Case cases[] = {
      {{"pack", "--output=" + out, "--text8a=a", "--", File(0)}, 0, ""},
      {{"extract", "--", Container(), "0", out}, 0, ""},
      {{"inspect", "--json", "--", Container()}, 0, ""},
      {{"pack", "--bogus=1", "-o", out, File(0)},
       2,
       "unknown option '--bogus'"},
      {{"inspect", "-x", Container()}, 2, "unknown option '-x'"},
      {{"inspect", "--json=yes", Container()},
       2,
       "option '--json' takes no value"},
      {{"extract", "--index", "0", Container(), out},
       2,
       "unknown option '--index'"},
      {{"rehearse", "-v", Container()}, 2, "unknown option '-v'"},
      {{"rehearse", Container(), "--free"}, 2, "option '--free' needs a value"},
      {{"pack", File(0), "-o"}, 2, "option '-o' needs a value"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Result r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    if (c.status == 2) {
      EXPECT_TRUE(Contains(r.err, "Try 'upgrade-tool ")) << r.err;
    }
  }
}

// ---------------------------------------------------------------- signing

class SigningToolTest : public UpgradeToolTest {
 protected:
  std::string Key() const { return dir_.File("release"); }
  static std::vector<std::string> SignArgs(const std::string& key,
                                           const std::string& container) {
    return {"sign",
            "--key",
            key,
            "--product",
            test::kTestProduct,
            "--security-version",
            std::to_string(test::kTestSecurityVersion),
            container};
  }
  void KeyGen(const std::string& name) {
    Result r = RunTool({"keygen", "-o", name});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  Result Inspect(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"inspect", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(Container());
    return RunTool(args);
  }
  // The signature object of inspect --json.
  Json SignatureOf(const std::vector<std::string>& extra, int status) {
    Result r = Inspect(extra);
    EXPECT_EQ(r.status, status) << r.err;
    Json object;
    EXPECT_TRUE(ParseJsonObject(r.out, &object));
    return object.is_object() ? object["signature"] : Json();
  }
};

TEST_F(SigningToolTest, KeygenWritesAPrivateKeyAndNeverReplacesOne) {
  KeyGen(Key());
  struct stat st;
  ASSERT_EQ(::stat((Key() + ".key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string secret = ReadFile(Key() + ".key");
  const std::string pub = ReadFile(Key() + ".pub");
  EXPECT_EQ(pub.compare(0, 8, "ed25519 "), 0) << pub;

  // Neither file is replaced, whichever of them exists.
  Result again = RunTool({"keygen", "-o", Key()});
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(ReadFile(Key() + ".key"), secret);
  EXPECT_EQ(ReadFile(Key() + ".pub"), pub);
  ASSERT_EQ(::unlink((Key() + ".key").c_str()), 0);
  EXPECT_EQ(RunTool({"keygen", "-o", Key()}).status, 2);
  EXPECT_FALSE(Exists(Key() + ".key"));
}

TEST_F(SigningToolTest, PackSignedAndSignInPlaceAgree) {
  KeyGen(Key());
  Result pack = RunTool({"pack", "-o", Container(), "--sign-key",
                         Key() + ".key", "--product", "test-product",
                         "--security-version", "7", File(0), File(1), File(2)});
  ASSERT_EQ(pack.status, 0) << pack.err;
  const std::string packed = ReadFile(Container());

  // Ed25519 signatures are deterministic: signing the unsigned container
  // gives the same bytes, and signing again replaces the trailer.
  PackPlain();
  const std::string plain = ReadFile(Container());
  EXPECT_EQ(packed.size(), plain.size() + 128);
  EXPECT_EQ(packed.compare(0, plain.size(), plain), 0);
  for (int round = 0; round < 2; ++round) {
    Result sign = RunTool(SignArgs(Key() + ".key", Container()));
    ASSERT_EQ(sign.status, 0) << sign.err;
    EXPECT_EQ(ReadFile(Container()), packed) << "round " << round;
  }
  EXPECT_EQ(dir_.Entries().size(), payloads_.size() + 3);  // no temp left
}

TEST_F(SigningToolTest, InspectTellsTheSignature) {
  KeyGen(Key());
  KeyGen(dir_.File("other"));
  const std::string trusted = "--trusted-keys=" + Key() + ".pub";
  const std::string other = "--trusted-keys=" + dir_.File("other") + ".pub";

  PackPlain();
  Json none = SignatureOf({}, 0);
  EXPECT_EQ(none["status"], "none");
  EXPECT_EQ(SignatureOf({trusted}, 1)["reason"], "no signature trailer");

  ASSERT_EQ(RunTool(SignArgs(Key() + ".key", Container())).status, 0);
  const std::string keyId = ReadFile(Key() + ".pub").substr(8 + 64 + 1, 16);
  Json unchecked = SignatureOf({}, 0);
  EXPECT_EQ(unchecked["status"], "unchecked");
  EXPECT_EQ(unchecked["keyId"], keyId);
  Json valid = SignatureOf({trusted}, 0);
  EXPECT_EQ(valid["status"], "valid");
  EXPECT_EQ(valid["checked"], true);
  EXPECT_EQ(valid["keyId"], keyId);
  Json unknown = SignatureOf({other}, 1);
  EXPECT_EQ(unknown["status"], "unknown-key");
  EXPECT_EQ(unknown["reason"], "signed by unknown key " + keyId);

  // A public key file with both keys, as a build in a key rotation has.
  const std::string both = dir_.File("both.pub");
  WriteFile(both,
            ReadFile(dir_.File("other") + ".pub") + ReadFile(Key() + ".pub"));
  EXPECT_EQ(SignatureOf({"--trusted-keys", both}, 0)["status"], "valid");

  // A damaged trailer, told apart from a bad signature.
  std::string bytes = ReadFile(Container());
  bytes[bytes.size() - 60] ^= 1;
  WriteFile(Container(), bytes);
  EXPECT_EQ(SignatureOf({trusted}, 1)["status"], "damaged");
  Result human = RunTool({"inspect", trusted, Container()});
  EXPECT_EQ(human.status, 1);
  EXPECT_TRUE(
      Contains(human.out, "Signature: invalid: damaged signature trailer\n"))
      << human.out;
}

// Bytes after a whole trailer, a second trailer among them, leave the
// signature valid (the reader never reads them) and are told, with their
// count: a release named by the hash of the whole file takes them in.
TEST_F(SigningToolTest, InspectTellsOfBytesAfterTheSignature) {
  KeyGen(Key());
  PackPlain();
  ASSERT_EQ(RunTool(SignArgs(Key() + ".key", Container())).status, 0);
  const std::string trusted = "--trusted-keys=" + Key() + ".pub";
  const std::string signedBytes = ReadFile(Container());
  const std::string trailer = signedBytes.substr(
      signedBytes.size() - upgradeFile::layout::kTrailerSize);
  EXPECT_EQ(SignatureOf({trusted}, 0)["extraBytes"], 0);
  const struct {
    const char* what;
    std::string appended;
  } cases[] = {
      {"50 bytes", std::string(50, '\xee')},
      {"a second trailer", trailer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Container(), signedBytes + c.appended);
    Json signature = SignatureOf({trusted}, 0);
    EXPECT_EQ(signature["status"], "valid");
    EXPECT_EQ(signature["extraBytes"], c.appended.size());
    Result human = RunTool({"inspect", trusted, Container()});
    EXPECT_EQ(human.status, 0);
    EXPECT_TRUE(Contains(human.out, "; " + std::to_string(c.appended.size()) +
                                        " extra bytes after the signature\n"))
        << human.out;
  }
}

// inspect decides as a device built with the same keys, product and floor:
// key files add up, and the fields are shown.
TEST_F(SigningToolTest, InspectDecidesAsTheDevice) {
  KeyGen(Key());
  KeyGen(dir_.File("other"));
  PackPlain();
  ASSERT_EQ(RunTool(SignArgs(Key() + ".key", Container())).status, 0);
  const std::string mine = "--trusted-keys=" + Key() + ".pub";
  const std::string other = "--trusted-keys=" + dir_.File("other") + ".pub";
  Json valid = SignatureOf({other, mine}, 0);
  EXPECT_EQ(valid["status"], "valid");
  EXPECT_EQ(valid["product"], "test-product");
  EXPECT_EQ(valid["securityVersion"], 7);
  const struct {
    std::vector<std::string> options;
    int status;
    const char* outcome;
  } kCases[] = {
      {{mine, "--product", "test-product", "--min-security-version", "7"},
       0,
       "valid"},
      {{mine, "--product", "other", "--min-security-version", "7"},
       1,
       "wrong-product"},
      {{mine, "--min-security-version", "8"}, 1, "below-floor"},
      {{other}, 1, "unknown-key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.outcome);
    EXPECT_EQ(SignatureOf(c.options, c.status)["status"], c.outcome);
  }
  Result human =
      RunTool({"inspect", mine, "--min-security-version", "8", Container()});
  EXPECT_TRUE(Contains(human.out,
                       "Signature: invalid: security version 7 is below 8; "
                       "product \"test-product\", security version 7\n"))
      << human.out;
  // A policy without keys decides nothing, and is refused.
  EXPECT_EQ(RunTool({"inspect", "--product", "p", Container()}).status, 2);
}

// A secret key where public keys belong is named as such, and nothing of
// it is printed.
TEST_F(SigningToolTest, SecretKeyGivenAsPublicIsNamedNotShown) {
  KeyGen(Key());
  PackPlain();
  const std::string secret = ReadFile(Key() + ".key");
  Result r =
      RunTool({"inspect", "--trusted-keys", Key() + ".key", Container()});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(
      Contains(r.err, "release.key is a secret key file; give its .pub"))
      << r.err;
  for (std::size_t at = 15; at + 16 <= 15 + 128; at += 16) {
    EXPECT_FALSE(Contains(r.err + r.out, secret.substr(at, 16)));
  }
}

// sign keeps the container's mode, refuses a symbolic link, and a signature
// without a product or security version.
TEST_F(SigningToolTest, SignKeepsTheModeAndRefusesALink) {
  KeyGen(Key());
  PackPlain();
  ASSERT_EQ(::chmod(Container().c_str(), 0640), 0);
  ASSERT_EQ(RunTool(SignArgs(Key() + ".key", Container())).status, 0);
  struct stat st;
  ASSERT_EQ(::stat(Container().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const std::string link = dir_.File("link.bin");
  ASSERT_EQ(::symlink(Container().c_str(), link.c_str()), 0);
  const std::string before = ReadFile(Container());
  Result r = RunTool(SignArgs(Key() + ".key", link));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "is a symbolic link")) << r.err;
  struct stat lst;
  ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(ReadFile(Container()), before);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sign", "--key", Key() + ".key", Container()},
        std::vector<std::string>{"sign", "--key", Key() + ".key", "--product",
                                 std::string(17, 'p'), "--security-version",
                                 "1", Container()},
        std::vector<std::string>{"pack", "-o", dir_.File("x.bin"), "--sign-key",
                                 Key() + ".key", "--product", "p", File(0)}}) {
    EXPECT_EQ(RunTool(args).status, 2) << args[0];
  }
  EXPECT_EQ(ReadFile(Container()), before);
  EXPECT_FALSE(Exists(dir_.File("x.bin")));
}

TEST_F(SigningToolTest, RefusesASecretKeyOthersMayRead) {
  KeyGen(Key());
  PackPlain();
  const std::string before = ReadFile(Container());
  for (const mode_t mode : {0640, 0604, 0620, 0700}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod((Key() + ".key").c_str(), mode), 0);
    Result sign = RunTool(SignArgs(Key() + ".key", Container()));
    EXPECT_EQ(sign.status, 2);
    EXPECT_TRUE(Contains(sign.err, "chmod 600")) << sign.err;
    Result pack = RunTool({"pack", "-o", dir_.File("new.bin"), "--sign-key",
                           Key() + ".key", "--product", "p",
                           "--security-version", "1", File(0)});
    EXPECT_EQ(pack.status, 2);
    EXPECT_FALSE(Exists(dir_.File("new.bin")));
  }
  EXPECT_EQ(ReadFile(Container()), before);
}

TEST_F(SigningToolTest, SignRefusesAnInvalidContainer) {
  KeyGen(Key());
  PackPlain();
  std::string bytes = ReadFile(Container());
  bytes[200] ^= 1;
  WriteFile(Container(), bytes);
  Result sign = RunTool(SignArgs(Key() + ".key", Container()));
  EXPECT_EQ(sign.status, 1);
  EXPECT_EQ(ReadFile(Container()), bytes);
}

}  // namespace
}  // namespace tools
}  // namespace vemo
