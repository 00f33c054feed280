// Runs the built upgrade-tool's sign in two steps, as with a key that never
// comes to the machine: the message written out, signed elsewhere (here
// with the key file's secret through libsodium), and the signature brought
// back.
#include <gtest/gtest.h>
#include <sodium/crypto_hash_sha256.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testing/JsonChecks.h"
#include "testing/Payload.h"
#include "testing/ScratchDir.h"
#include "testing/Shell.h"
#include "testing/TestFiles.h"
#include "upgradeFile/Hex.h"
#include "upgradeFile/SignatureTrailer.h"
#include "upgradeFile/SigningKeys.h"

namespace vemo {
namespace tools {
namespace {

using test::Exists;
using test::Json;
using test::ParseJsonObject;
using test::Pattern;
using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;
using upgradeFile::SignatureTrailer;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Quoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs upgrade-tool with `args`, its standard error kept in a scratch
// directory of its own.
Result RunTool(const std::vector<std::string>& args) {
  ScratchDir logs;
  std::string command = Quoted(UPGRADE_TOOL_PATH);
  for (const std::string& arg : args) command += " " + Quoted(arg);
  const test::ShellResult shell =
      test::Shell(command + " 2>" + Quoted(logs.File("stderr")));
  return {shell.status, shell.out, ReadFile(logs.File("stderr"))};
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

constexpr char kProduct[] = "board-a";
constexpr char kVersion[] = "4";

class SignInTwoStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"release", "other"}) {
      Result r = RunTool({"keygen", "-o", dir_.File(name)});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    Pack(Container(), 1);
  }

  std::string Container() const { return dir_.File("ud.bin"); }
  std::string Message() const { return dir_.File("ud.msg"); }
  std::string SignatureFile() const { return dir_.File("ud.sig"); }
  std::string Pub(const std::string& key) const {
    return dir_.File(key + ".pub");
  }

  // A valid unsigned container of five inner files whose payloads depend
  // on `seed`.
  void Pack(const std::string& out, unsigned seed) {
    std::vector<std::string> args = {"pack", "-o", out};
    for (unsigned i = 0; i < 5; ++i) {
      const std::string input = dir_.File("in" + std::to_string(i));
      WriteFile(input, Pattern(100 + 1000 * i, seed + i));
      args.push_back(input);
    }
    Result r = RunTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  static std::vector<std::string> Release() {
    return {"--product", kProduct, "--security-version", kVersion};
  }
  Result MessageOut(const std::string& container, const std::string& key) {
    std::vector<std::string> args = {"sign", "--message-out", Message(),
                                     "--public-key", Pub(key)};
    for (const std::string& arg : Release()) args.push_back(arg);
    args.push_back(container);
    return RunTool(args);
  }
  Result SignWith(const std::string& signature, const std::string& key,
                  const std::string& container) {
    std::vector<std::string> args = {"sign", "--signature", signature,
                                     "--public-key", Pub(key)};
    for (const std::string& arg : Release()) args.push_back(arg);
    args.push_back(container);
    return RunTool(args);
  }

  // The signing service: the 64 raw bytes of the signature of `message` by
  // the key file NAME.key.
  std::string SignedBy(const std::string& key, const std::string& message) {
    upgradeFile::SecretKey secret;
    EXPECT_TRUE(upgradeFile::ParseSecretKey(ReadFile(dir_.File(key + ".key")),
                                            &secret));
    const upgradeFile::Signature signature = upgradeFile::SignMessage(
        secret, reinterpret_cast<const unsigned char*>(message.data()),
        message.size());
    return std::string(signature.begin(), signature.end());
  }

  std::string KeyIdOf(const std::string& key) {
    std::vector<upgradeFile::PublicKey> keys;
    std::string error;
    EXPECT_TRUE(
        upgradeFile::ParsePublicKeys(ReadFile(Pub(key)), key, &keys, &error))
        << error;
    if (keys.size() != 1) return "";
    const upgradeFile::KeyId id = upgradeFile::KeyIdOf(keys[0]);
    return upgradeFile::Hex(id.data(), id.size());
  }

  ScratchDir dir_;
};

// The message as the trailer's own code lays it out, for the signed bytes
// `signedBytes`, so that what --message-out writes is checked against the
// layout rather than against the tool's own path to it.
std::string ExpectedMessage(const std::string& signedBytes,
                            const std::string& keyIdHex) {
  SignatureTrailer trailer;
  trailer.signedSize = static_cast<std::uint32_t>(signedBytes.size());
  for (std::size_t i = 0; i < trailer.keyId.size(); ++i) {
    trailer.keyId[i] = static_cast<unsigned char>(
        std::stoi(keyIdHex.substr(2 * i, 2), nullptr, 16));
  }
  trailer.securityVersion = static_cast<std::uint32_t>(std::stoul(kVersion));
  EXPECT_TRUE(upgradeFile::MakeProductId(kProduct, &trailer.product));
  upgradeFile::Digest256 digest;
  crypto_hash_sha256(digest.data(),
                     reinterpret_cast<const unsigned char*>(signedBytes.data()),
                     signedBytes.size());
  unsigned char message[SignatureTrailer::kMessageSize];
  trailer.SignedMessage(digest, message);
  return std::string(reinterpret_cast<const char*>(message), sizeof message);
}

TEST_F(SignInTwoStepsTest, SignsAsTheKeyFileDoes) {
  const std::string unsigned_ = ReadFile(Container());
  const std::string byKeyFile = dir_.File("by-key-file.bin");
  WriteFile(byKeyFile, unsigned_);
  std::vector<std::string> keyArgs = {"sign", "--key",
                                      dir_.File("release.key")};
  for (const std::string& arg : Release()) keyArgs.push_back(arg);
  keyArgs.push_back(byKeyFile);
  Result byKey = RunTool(keyArgs);
  ASSERT_EQ(byKey.status, 0) << byKey.err;

  // A second round signs the signed container again: its old trailer is
  // not part of the message, and is replaced.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Result message = MessageOut(Container(), "release");
    ASSERT_EQ(message.status, 0) << message.err;
    EXPECT_EQ(message.out, "Key: " + KeyIdOf("release") + "\n");
    EXPECT_EQ(ReadFile(Message()),
              ExpectedMessage(unsigned_, KeyIdOf("release")));

    WriteFile(SignatureFile(), SignedBy("release", ReadFile(Message())));
    Result sign = SignWith(SignatureFile(), "release", Container());
    ASSERT_EQ(sign.status, 0) << sign.err;
    // Ed25519 is deterministic: the same key over the same message.
    EXPECT_EQ(ReadFile(Container()), ReadFile(byKeyFile));
  }

  Result inspect = RunTool({"inspect", "--json", "--trusted-keys",
                            Pub("release"), "--product", kProduct,
                            "--min-security-version", kVersion, Container()});
  EXPECT_EQ(inspect.status, 0) << inspect.err;
  Json object;
  ASSERT_TRUE(ParseJsonObject(inspect.out, &object)) << inspect.out;
  EXPECT_EQ(object["signature"]["status"], "valid");
  EXPECT_EQ(object["signature"]["keyId"], KeyIdOf("release"));
}

// Every refusal, of either step, leaves the container as it was and no
// other file behind.
TEST_F(SignInTwoStepsTest, RefusalsLeaveTheContainerAsItWas) {
  ASSERT_EQ(MessageOut(Container(), "release").status, 0);
  const std::string message = ReadFile(Message());
  const std::string good = SignedBy("release", message);
  std::string flipped = good;
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
  const std::string two = dir_.File("two.pub");
  WriteFile(two, ReadFile(Pub("release")) + ReadFile(Pub("other")));
  const std::string sig = SignatureFile();
  const std::string container = Container();

  struct Case {
    const char* name;
    std::function<void()> prepare;  // after the message, before the command
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  auto with = [&](const std::string& bytes) {
    return [&, bytes] { WriteFile(sig, bytes); };
  };
  auto signing = [&](const std::string& key, std::vector<std::string> release) {
    std::vector<std::string> args = {"sign", "--signature", sig, "--public-key",
                                     key};
    args.insert(args.end(), release.begin(), release.end());
    args.push_back(container);
    return args;
  };
  const std::vector<std::string> release = Release();
  const std::vector<Case> cases = {
      {"a flipped bit", with(flipped), signing(Pub("release"), release), 2,
       "does not verify with key " + KeyIdOf("release")},
      {"another key's signature", with(SignedBy("other", message)),
       signing(Pub("release"), release), 2, "does not verify"},
      {"the wrong public key", with(good), signing(Pub("other"), release), 2,
       "does not verify with key " + KeyIdOf("other")},
      {"another product", with(good),
       signing(Pub("release"),
               {"--product", "board-b", "--security-version", kVersion}),
       2, "does not verify"},
      {"another security version", with(good),
       signing(Pub("release"),
               {"--product", kProduct, "--security-version", "5"}),
       2, "does not verify"},
      {"a container changed in between",
       [&] {
         WriteFile(sig, good);
         Pack(container, 2);
       },
       signing(Pub("release"), release), 2, "changed since its message"},
      {"63 bytes", with(good.substr(0, 63)), signing(Pub("release"), release),
       2, "holds 63 bytes"},
      {"65 bytes", with(good + "x"), signing(Pub("release"), release), 2,
       "holds 65 bytes"},
      {"an empty file", with(""), signing(Pub("release"), release), 2,
       "holds 0 bytes"},
      {"the message given as the signature", with(message),
       signing(Pub("release"), release), 2, "holds 115 bytes"},
      {"the signature in hex",
       with(upgradeFile::Hex(
           reinterpret_cast<const unsigned char*>(good.data()), good.size())),
       signing(Pub("release"), release), 2, "holds 128 bytes"},
      {"no signature file", [&] { ::unlink(sig.c_str()); },
       signing(Pub("release"), release), 2, "ud.sig"},
      {"a public key file of two keys", with(good), signing(two, release), 2,
       "holds 2 keys"},
      {"the secret key as the public one", with(good),
       signing(dir_.File("release.key"), release), 2, "is a secret key file"},
      {"a container that does not verify",
       [&] {
         WriteFile(sig, good);
         std::string bytes = ReadFile(container);
         bytes[bytes.size() - 1] = static_cast<char>(bytes.back() ^ 0x01);
         WriteFile(container, bytes);
       },
       signing(Pub("release"), release), 1, "does not verify: "},
      {"no public key",
       with(good),
       {"sign", "--signature", sig, "--product", kProduct, "--security-version",
        kVersion, container},
       2,
       "--public-key"},
      {"a secret key besides",
       with(good),
       {"sign", "--signature", sig, "--key", dir_.File("release.key"),
        "--product", kProduct, "--security-version", kVersion, container},
       2,
       "give one"},
      {"no release",
       with(good),
       {"sign", "--signature", sig, "--public-key", Pub("release"), container},
       2,
       "product"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pack(container, 1);
    c.prepare();
    const std::string before = ReadFile(container);
    const std::vector<std::string> entries = dir_.Entries();
    Result r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    EXPECT_EQ(ReadFile(container), before);
    EXPECT_EQ(dir_.Entries(), entries);
  }
}

// --message-out checks the container as sign does and writes nothing when
// it refuses.
TEST_F(SignInTwoStepsTest, MessageOutRefusesAsSignDoes) {
  const std::string container = Container();
  auto messageOut = [&](const std::string& out, const std::string& key,
                        const std::string& of) {
    std::vector<std::string> args = {"sign", "--message-out", out,
                                     "--public-key", key};
    for (const std::string& arg : Release()) args.push_back(arg);
    args.push_back(of);
    return args;
  };
  const std::string link = dir_.File("link.bin");
  ASSERT_EQ(::symlink(container.c_str(), link.c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a missing container",
       messageOut(Message(), Pub("release"), dir_.File("none.bin")), 2,
       "none.bin"},
      {"a symbolic link", messageOut(Message(), Pub("release"), link), 1,
       "is a symbolic link"},
      {"the container as the message",
       messageOut(container, Pub("release"), container), 2,
       "names CONTAINER itself"},
      {"a folder that is not there",
       messageOut(dir_.File("no/ud.msg"), Pub("release"), container), 2,
       "No folder"},
      {"no public key",
       {"sign", "--message-out", Message(), "--product", kProduct,
        "--security-version", kVersion, container},
       2,
       "--public-key"},
      {"a missing public key",
       messageOut(Message(), dir_.File("none.pub"), container), 2, "none.pub"},
  };
  const std::string before = ReadFile(container);
  const std::vector<std::string> entries = dir_.Entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(container), before);
    EXPECT_EQ(dir_.Entries(), entries);
  }

  std::string damaged = before;
  damaged[damaged.size() - 1] = static_cast<char>(damaged.back() ^ 0x01);
  WriteFile(container, damaged);
  Result r = RunTool(messageOut(Message(), Pub("release"), container));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Contains(r.err, "does not verify: ")) << r.err;
  EXPECT_FALSE(Exists(Message()));
}

}  // namespace
}  // namespace tools
}  // namespace vemo
