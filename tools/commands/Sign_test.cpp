// Runs the built upgrade-tool's sign with keys that never come to the
// machine: in two steps, the message written out, signed elsewhere (here
// with the key file's secret through libsodium) and the signature brought
// back; and with a key in a PKCS#11 token (SoftHSM's, made by the test).
#include <gtest/gtest.h>
#include <sodium/crypto_hash_sha256.h>
#include <sys/stat.h>

#ifdef VEMO_SOFTHSM2_MODULE
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#endif

#include <cstdlib>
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

// Runs the built tool as a child process and checks its exit status, its output and the files it
// leaves. SignInTwoStepsTest makes key files and a container, has the message written, signs it
// through SignedBy and brings the signature back. SignWithTokenTest builds on that fixture: it
// sets up a SoftHSM token, makes keys in it through TestToken and puts their public halves in
// place of the key files' own. The environment must be set before a module or the tool starts,
// since SoftHSM finds its token directory through it. Refusal cases compare the container and the
// directory listing before and after.
struct Result {
  // Starts at a value that the expected statuses 0, 1 and 2 do not include, so an unfilled Result
  // cannot pass for a run.
  int status = -1;
  std::string out;
  std::string err;
};

// Makes one shell word of arbitrary text. Single quotes cannot be escaped inside single quotes, so
// the word is closed, an escaped quote added and the word opened again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs upgrade-tool with `args`, its standard error kept in a scratch
// directory of its own; `environment` is "NAME=VALUE " words before it.
Result RunTool(const std::vector<std::string>& args,
               const std::string& environment = "") {
  // Separate from the fixture's directory, so that the stderr file does not show up in the
  // listings the refusal tests compare.
  ScratchDir logs;
  // The environment text goes in unquoted, because the shell must see NAME=VALUE as an assignment.
  // Callers quote the value themselves and end with a space.
  std::string command = environment + Quoted(UPGRADE_TOOL_PATH);
  for (const std::string& arg : args) command += " " + Quoted(arg);
  const test::ShellResult shell =
      test::Shell(command + " 2>" + Quoted(logs.File("stderr")));
  // The error text is read while the result is being built, before `logs` goes out of scope.
  return {shell.status, shell.out, ReadFile(logs.File("stderr"))};
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

constexpr char kProduct[] = "board-a";
// Text, as the command line takes it; ExpectedMessage converts it to a number for the trailer.
constexpr char kVersion[] = "4";

class SignInTwoStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two unrelated pairs: "release" signs, and "other" supplies the wrong key in the refusal
    // cases.
    for (const char* name : {"release", "other"}) {
      Result r = RunTool({"keygen", "-o", dir_.File(name)});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    // Seed 1 gives the container the tests start from. The refusal test packs again with the same
    // seed to get back to it, and with seed 2 to get a different one.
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
      // The payloads are 100, 1100, 2100, 3100 and 4100 bytes long. Seed 1 fills them with
      // patterns 1 to 5 and seed 2 with patterns 2 to 6, so the payloads differ while the sizes
      // stay the same.
      WriteFile(input, Pattern(100 + 1000 * i, seed + i));
      args.push_back(input);
    }
    Result r = RunTool(args);
    // A failed ASSERT leaves this helper but not the test that called it; the test is still marked
    // as failed.
    ASSERT_EQ(r.status, 0) << r.err;
  }

  static std::vector<std::string> Release() {
    return {"--product", kProduct, "--security-version", kVersion};
  }
  // Writes to the fixture's one message path, so a second call replaces the message of the first.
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
    // The signature is made in this process from the key file's secret, without running the tool,
    // as an outside signer would do it.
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
    // An empty id lets the comparison in the test fail, where indexing an empty list would be
    // undefined behaviour.
    if (keys.size() != 1) return "";
    const upgradeFile::KeyId id = upgradeFile::KeyIdOf(keys[0]);
    return upgradeFile::Hex(id.data(), id.size());
  }

  // GoogleTest builds a new fixture object for each test, so keys, container and messages are not
  // shared between tests.
  ScratchDir dir_;
};

// The message as the trailer's own code lays it out, for the signed bytes
// `signedBytes`, so that what --message-out writes is checked against the
// layout rather than against the tool's own path to it.
std::string ExpectedMessage(const std::string& signedBytes,
                            const std::string& keyIdHex) {
  SignatureTrailer trailer;
  trailer.signedSize = static_cast<std::uint32_t>(signedBytes.size());
  // Two hexadecimal characters make one byte: i = 1 reads characters 2 and 3, and "1f" becomes 31.
  // The text must be at least twice as long as the id, or substr throws.
  for (std::size_t i = 0; i < trailer.keyId.size(); ++i) {
    trailer.keyId[i] = static_cast<unsigned char>(
        std::stoi(keyIdHex.substr(2 * i, 2), nullptr, 16));
  }
  trailer.securityVersion = static_cast<std::uint32_t>(std::stoul(kVersion));
  EXPECT_TRUE(upgradeFile::MakeProductId(kProduct, &trailer.product));
  upgradeFile::Digest256 digest;
  // The trailer's message covers a digest of the signed bytes and not the bytes themselves, which
  // is why its size does not depend on the container's.
  crypto_hash_sha256(digest.data(),
                     reinterpret_cast<const unsigned char*>(signedBytes.data()),
                     signedBytes.size());
  unsigned char message[SignatureTrailer::kMessageSize];
  trailer.SignedMessage(digest, message);
  return std::string(reinterpret_cast<const char*>(message), sizeof message);
}

TEST_F(SignInTwoStepsTest, SignsAsTheKeyFileDoes) {
  // Taken before anything is signed. These are the bytes the signature must cover in both rounds
  // below, and the starting point for the copy signed with the key file.
  const std::string unsigned_ = ReadFile(Container());
  const std::string byKeyFile = dir_.File("by-key-file.bin");
  WriteFile(byKeyFile, unsigned_);
  std::vector<std::string> keyArgs = {"sign", "--key",
                                      dir_.File("release.key")};
  for (const std::string& arg : Release()) keyArgs.push_back(arg);
  keyArgs.push_back(byKeyFile);
  // The reference result: the same bytes signed in one step with the secret key file. The two-step
  // result has to equal it byte for byte.
  Result byKey = RunTool(keyArgs);
  ASSERT_EQ(byKey.status, 0) << byKey.err;

  // A second round signs the signed container again: its old trailer is
  // not part of the message, and is replaced.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // In round 0 the container is unsigned; in round 1 it carries the trailer from round 0. The
    // expected message is built from `unsigned_` both times, so a trailer slipping into the signed
    // bytes would show here.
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

  // The floor equals the version signed, so this also shows that a container exactly at the
  // minimum is accepted.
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
  // A valid signature over the first container's message. Most cases below keep it and change
  // something else, so that the refusal comes from that one change.
  const std::string good = SignedBy("release", message);
  std::string flipped = good;
  // One bit of one byte is changed and the length stays at 64, so the refusal must come from
  // verification and not from the size check.
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
  const std::string two = dir_.File("two.pub");
  WriteFile(two, ReadFile(Pub("release")) + ReadFile(Pub("other")));
  const std::string sig = SignatureFile();
  const std::string container = Container();

  struct Case {
    const char* name;
    // Runs after the container has been packed anew and before the snapshot is taken, so its own
    // changes are part of the state that must survive the refusal.
    std::function<void()> prepare;  // after the message, before the command
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  // Copies `bytes` into the returned function, because the argument is often a temporary that is
  // gone by the time the case runs. `sig` is held by reference and outlives the cases.
  auto with = [&](const std::string& bytes) {
    return [&, bytes] { WriteFile(sig, bytes); };
  };
  // The release is a parameter here, unlike in SignWith, so that a case can give a product or
  // version other than the signed one, or leave the usual one in place.
  auto signing = [&](const std::string& key, std::vector<std::string> release) {
    std::vector<std::string> args = {"sign", "--signature", sig, "--public-key",
                                     key};
    args.insert(args.end(), release.begin(), release.end());
    args.push_back(container);
    return args;
  };
  const std::vector<std::string> release = Release();
  // Refused input gives status 2. The damaged container is the exception with 1, because there the
  // container itself fails its check while the message is being made.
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
         // The signature fits the container packed with seed 1. Packing with seed 2 leaves a
         // container that is valid in itself but has another message.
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
         // A good signature is put in place first, so that the damage to the last byte is the one
         // thing left to refuse.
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
    // Brings the container back to the state the signature was made for, since some cases replace
    // or damage it.
    Pack(container, 1);
    c.prepare();
    // Taken after prepare: a case that alters the container expects the altered bytes to remain,
    // not those from Pack.
    const std::string before = ReadFile(container);
    const std::vector<std::string> entries = dir_.Entries();
    Result r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    EXPECT_EQ(ReadFile(container), before);
    // A leftover temporary file would appear as an extra name, which comparing the container alone
    // would miss.
    EXPECT_EQ(dir_.Entries(), entries);
  }
}

// --message-out checks the container as sign does and writes nothing when
// it refuses.
TEST_F(SignInTwoStepsTest, MessageOutRefusesAsSignDoes) {
  const std::string container = Container();
  // Output, key and container are all parameters, so that each case can get one of them wrong.
  auto messageOut = [&](const std::string& out, const std::string& key,
                        const std::string& of) {
    std::vector<std::string> args = {"sign", "--message-out", out,
                                     "--public-key", key};
    for (const std::string& arg : Release()) args.push_back(arg);
    args.push_back(of);
    return args;
  };
  const std::string link = dir_.File("link.bin");
  // Made before the directory listing is taken, so the link counts among the expected entries.
  ASSERT_EQ(::symlink(container.c_str(), link.c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // The symbolic link ends with 1 and the others with 2: its target passes the first input check,
  // and the refusal comes later, when the writer makes the message.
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
    // No key id may be printed on a refusal, as the "Key:" line stands for a message that was
    // written.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(container), before);
    EXPECT_EQ(dir_.Entries(), entries);
  }

  // Kept out of the table because it changes the container, while the loop above compares with one
  // snapshot taken before its first case.
  std::string damaged = before;
  damaged[damaged.size() - 1] = static_cast<char>(damaged.back() ^ 0x01);
  WriteFile(container, damaged);
  Result r = RunTool(messageOut(Message(), Pub("release"), container));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Contains(r.err, "does not verify: ")) << r.err;
  // Also covers the cases above that name this path: had one of them written a message, the file
  // would still be here.
  EXPECT_FALSE(Exists(Message()));
}

#ifdef VEMO_SOFTHSM2_MODULE

// SoftHSM's C_SignInit leaks the parameters it decodes of an EdDSA key,
// allocated in libcrypto, which nothing of this project calls: in a
// sanitizer build that leak is the module's, in this program and in the
// tool alike (whose runs get it through LSAN_OPTIONS, set in SetUp).
constexpr char kModuleLeaks[] = "leak:libcrypto.so\n";

}  // namespace
}  // namespace tools
}  // namespace vemo

// The LeakSanitizer runtime looks this function up by its plain C name, so it needs C linkage and
// a place outside the unnamed namespace; that is why the namespaces are closed and opened again
// around it. It covers the test program itself, which loads the module too.
extern "C" const char* __lsan_default_suppressions() {
  return vemo::tools::kModuleLeaks;
}

namespace vemo {
namespace tools {
namespace {

constexpr char kModule[] = VEMO_SOFTHSM2_MODULE;
constexpr char kTokenLabel[] = "vemo-test";
// Some URIs in the refusal cases spell this PIN out, so a change here has to be made there as
// well.
constexpr char kUserPin[] = "1234";

// The test's own way into the token, apart from the tool's: it makes the
// key pairs and signs a message as a signing service holding them would.
class TestToken {
 public:
  TestToken() {
    // RTLD_LOCAL keeps the module's symbols from being used to resolve those of libraries loaded
    // later. The functions are reached through the list fetched below instead.
    library_ = ::dlopen(kModule, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library_, nullptr) << ::dlerror();
    if (library_ == nullptr) return;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(
        ::dlsym(library_, "C_GetFunctionList"));
    EXPECT_EQ(getList(&f_), CKR_OK);
    // SoftHSM reads its configuration when it is initialised, so SOFTHSM2_CONF must be set before
    // a TestToken is made.
    EXPECT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slots[8];
    // In and out: the call takes the room in `slots` and gives back the number of slots filled in,
    // which bounds the loop.
    CK_ULONG count = 8;
    EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info;
      // A token label is a blank-padded field of fixed width with no NUL at its end, so it is
      // compared as bytes: sizeof less the NUL gives the 9 characters of the name.
      if (f_->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
          std::memcmp(info.label, kTokenLabel, sizeof kTokenLabel - 1) == 0) {
        // PKCS#11 requires the serial flag for every session. Read-write access is needed because
        // Generate stores its keys in the token.
        EXPECT_EQ(
            f_->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION,
                              nullptr, nullptr, &session_),
            CKR_OK);
        // A copy, because C_Login takes a pointer to writable bytes and the constant is not
        // writable.
        std::string pin = kUserPin;
        EXPECT_EQ(
            f_->C_Login(session_, CKU_USER,
                        reinterpret_cast<unsigned char*>(&pin[0]), pin.size()),
            CKR_OK);
        open_ = true;
      }
    }
    EXPECT_TRUE(open_) << "no token " << kTokenLabel;
  }
  // Undoes the constructor in reverse. The function list lies inside the library, so unloading has
  // to come last; the checks let a half-finished constructor be cleaned up too.
  ~TestToken() {
    if (open_) f_->C_CloseSession(session_);
    if (f_ != nullptr) f_->C_Finalize(nullptr);
    if (library_ != nullptr) ::dlclose(library_);
  }
  // A copy would share the session and library handle, and both destructors would then close them.
  TestToken(const TestToken&) = delete;
  TestToken& operator=(const TestToken&) = delete;

  // A new Ed25519 pair labelled `label` in the token; its public key.
  upgradeFile::PublicKey Generate(const std::string& label) {
    upgradeFile::PublicKey key{};
    if (!open_) return key;
    // The mechanism names the Edwards family of curves; which curve is meant comes from
    // CKA_EC_PARAMS in the public template.
    CK_MECHANISM mechanism = {CKM_EC_EDWARDS_KEY_PAIR_GEN, nullptr, 0};
    unsigned char ed25519Oid[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    std::string name = label;
    // CKA_TOKEN in both templates stores the keys in the token and not just in this session, so
    // the tool can find them from its own process. The counts 4 and 6 passed to C_GenerateKeyPair
    // must match the number of entries.
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_EC_PARAMS, ed25519Oid, sizeof ed25519Oid},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_LABEL, &name[0], name.size()},
    };
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_TOKEN, &yes, sizeof yes},     {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SIGN, &yes, sizeof yes},      {CKA_SENSITIVE, &yes, sizeof yes},
        {CKA_EXTRACTABLE, &no, sizeof no}, {CKA_LABEL, &name[0], name.size()},
    };
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    EXPECT_EQ(
        f_->C_GenerateKeyPair(session_, &mechanism, publicTemplate, 4,
                              privateTemplate, 6, &publicKey, &privateKey),
        CKR_OK);
    // The point comes wrapped as a DER octet string: one tag byte, one length byte and the 32
    // bytes of the key, 34 in all. The checks below confirm the length and the tag before the copy
    // starts at offset 2.
    unsigned char point[34];
    CK_ATTRIBUTE ecPoint = {CKA_EC_POINT, point, sizeof point};
    EXPECT_EQ(f_->C_GetAttributeValue(session_, publicKey, &ecPoint, 1),
              CKR_OK);
    EXPECT_EQ(ecPoint.ulValueLen, sizeof point);
    EXPECT_EQ(point[0], 0x04);
    std::memcpy(key.data(), point + 2, key.size());
    return key;
  }

  // The token's signature of `message` by the private key `label`.
  std::string Sign(const std::string& label, const std::string& message) {
    if (!open_) return "";
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    std::string name = label;
    // Both halves of a pair carry the same label, so the class is needed to pick out the private
    // one.
    CK_ATTRIBUTE want[] = {
        {CKA_CLASS, &privateClass, sizeof privateClass},
        {CKA_LABEL, &name[0], name.size()},
    };
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    EXPECT_EQ(f_->C_FindObjectsInit(session_, want, 2), CKR_OK);
    // Asks for one handle at most, so `found` tells whether there is a match but not whether there
    // are several. Labels must be kept distinct by the caller.
    EXPECT_EQ(f_->C_FindObjects(session_, &key, 1, &found), CKR_OK);
    // A session holds one search at a time; ending it here frees the session for the next.
    f_->C_FindObjectsFinal(session_);
    EXPECT_EQ(found, 1u);
    CK_MECHANISM mechanism = {CKM_EDDSA, nullptr, 0};
    EXPECT_EQ(f_->C_SignInit(session_, &mechanism, key), CKR_OK);
    // Another writable copy, since C_Sign does not take its input as const.
    std::string data = message;
    unsigned char signature[64];
    // In and out: the room available going in, the signature's length coming out, which sets the
    // size of the string returned.
    CK_ULONG length = sizeof signature;
    EXPECT_EQ(f_->C_Sign(session_, reinterpret_cast<unsigned char*>(&data[0]),
                         data.size(), signature, &length),
              CKR_OK);
    return std::string(reinterpret_cast<const char*>(signature), length);
  }

 private:
  void* library_ = nullptr;
  // Points into the loaded library and becomes invalid once that is unloaded.
  CK_FUNCTION_LIST* f_ = nullptr;
  CK_SESSION_HANDLE session_ = 0;
  // Set after a matching token has been found and the login tried. Generate and Sign return empty
  // results without it, so a missing token shows as failed checks and not as calls through a null
  // list.
  bool open_ = false;
};

// A token made for each test in its scratch directory, with the key pairs
// "release" and "other" in it and their public key files beside.
class SignWithTokenTest : public SignInTwoStepsTest {
 protected:
  void SetUp() override {
    // Makes key files and a container first. The .pub files are overwritten below with the token's
    // keys, while the .key files stay as keygen made them, so in this fixture SignedBy does not
    // match the public keys.
    SignInTwoStepsTest::SetUp();
    const std::string tokens = dir_.File("tokens");
    ASSERT_EQ(::mkdir(tokens.c_str(), 0700), 0);
    WriteFile(dir_.File("softhsm2.conf"),
              "directories.tokendir = " + tokens +
                  "\nobjectstore.backend = file\nlog.level = ERROR\n");
    // Set in this process, where TestToken reads it, and inherited by softhsm2-util and the tool,
    // so that all of them work on the same token directory.
    ASSERT_EQ(::setenv("SOFTHSM2_CONF", dir_.File("softhsm2.conf").c_str(), 1),
              0);
    WriteFile(dir_.File("lsan.supp"), kModuleLeaks);
    const char* lsan = std::getenv("LSAN_OPTIONS");
    hadLsanOptions_ = lsan != nullptr;
    // Copied into a string of its own, because the setenv below may invalidate the pointer getenv
    // returned.
    if (hadLsanOptions_) lsanOptions_ = lsan;
    // Options already present are kept and the new one is joined with a colon: verbosity=1 becomes
    // verbosity=1:suppressions=PATH.
    const std::string options =
        (hadLsanOptions_ ? lsanOptions_ + ":" : std::string()) +
        "suppressions=" + dir_.File("lsan.supp");
    ASSERT_EQ(::setenv("LSAN_OPTIONS", options.c_str(), 1), 0);
    // The token must exist before TestToken looks for its label. --free picks an unused slot, so
    // no slot number has to be known here.
    const test::ShellResult init =
        test::Shell("softhsm2-util --init-token --free --label " +
                    std::string(kTokenLabel) + " --so-pin 0000 --pin " +
                    kUserPin + " >/dev/null");
    ASSERT_EQ(init.status, 0);
    // Ends with SetUp, so its session is closed before a test runs the tool.
    TestToken token;
    for (const char* name : {"release", "other"}) {
      WriteFile(Pub(name),
                upgradeFile::PublicKeyLine(token.Generate(name)) + "\n");
    }
  }
  void TearDown() override {
    ::unsetenv("SOFTHSM2_CONF");
    // The environment belongs to the whole test process, so the earlier value is put back for
    // tests that follow; one that was unset becomes unset again, not empty.
    if (hadLsanOptions_) {
      ::setenv("LSAN_OPTIONS", lsanOptions_.c_str(), 1);
    } else {
      ::unsetenv("LSAN_OPTIONS");
    }
  }

  static std::string Uri(const std::string& object) {
    return "pkcs11:token=" + std::string(kTokenLabel) + ";object=" + object +
           "?pin-value=" + kUserPin;
  }
  // Takes the key options alone and adds release and container, so the cases differ in nothing but
  // how they name the key.
  std::vector<std::string> SignArgs(const std::vector<std::string>& key) {
    std::vector<std::string> args = {"sign"};
    args.insert(args.end(), key.begin(), key.end());
    for (const std::string& arg : Release()) args.push_back(arg);
    args.push_back(Container());
    return args;
  }
  // Tells an unset variable from one set to an empty text, which lsanOptions_ alone could not.
  bool hadLsanOptions_ = false;
  std::string lsanOptions_;

  // `status` is the exit status expected of inspect: 0 for a signature by a trusted key, 1 for one
  // it does not accept. The JSON is read in both cases, since a refusal is described there too.
  Json SignatureOf(const std::string& trusted, int status) {
    Result r =
        RunTool({"inspect", "--json", "--trusted-keys", trusted, "--product",
                 kProduct, "--min-security-version", kVersion, Container()});
    EXPECT_EQ(r.status, status) << r.err;
    Json object;
    EXPECT_TRUE(ParseJsonObject(r.out, &object)) << r.out;
    // A null value when the output was not an object, so a broken output fails the comparisons in
    // the test without being indexed here.
    return object.is_object() ? object["signature"] : Json();
  }
};

TEST_F(SignWithTokenTest, SignsWithTheTokensKeyAsItsPublicKeyVerifies) {
  const std::string unsignedBytes = ReadFile(Container());
  Result r =
      RunTool(SignArgs({"--key", Uri("release"), "--pkcs11-module", kModule}));
  ASSERT_EQ(r.status, 0) << r.err;
  Json valid = SignatureOf(Pub("release"), 0);
  EXPECT_EQ(valid["status"], "valid");
  EXPECT_EQ(valid["keyId"], KeyIdOf("release"));
  // The reference for the two other routes below. Comparing whole files works because Ed25519
  // gives the same signature for the same key and message.
  const std::string byToken = ReadFile(Container());

  // The same trailer as the two steps with the token as the signing
  // service, and as the module named by PKCS11_MODULE.
  WriteFile(Container(), unsignedBytes);
  ASSERT_EQ(MessageOut(Container(), "release").status, 0);
  {
    // The inner block ends the test's session and finalises the module before the tool is run
    // again.
    TestToken token;
    WriteFile(SignatureFile(), token.Sign("release", ReadFile(Message())));
  }
  ASSERT_EQ(SignWith(SignatureFile(), "release", Container()).status, 0);
  EXPECT_EQ(ReadFile(Container()), byToken);
  WriteFile(Container(), unsignedBytes);
  // No --pkcs11-module this time, so the module can come only from the environment of this one
  // command.
  r = RunTool(SignArgs({"--key", Uri("release")}),
              "PKCS11_MODULE=" + Quoted(kModule) + " ");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(Container()), byToken);

  // Another key of the same token signs validly, but not as "release".
  r = RunTool(SignArgs({"--key", Uri("other"), "--pkcs11-module", kModule}));
  ASSERT_EQ(r.status, 0) << r.err;
  // The container is validly signed, but "release" is the one key trusted here, so the status is
  // unknown-key and the id shown is that of the key that did sign.
  Json unknown = SignatureOf(Pub("release"), 1);
  EXPECT_EQ(unknown["status"], "unknown-key");
  EXPECT_EQ(unknown["keyId"], KeyIdOf("other"));
  EXPECT_EQ(SignatureOf(Pub("other"), 0)["status"], "valid");
}

TEST_F(SignWithTokenTest, RefusesAKeyItCannotUseAndLeavesTheContainer) {
  const std::string tokenPrefix = "pkcs11:token=" + std::string(kTokenLabel);
  const std::string pinFile = dir_.File("pin");
  // The file ends in a newline, as an editor would leave it. The run at the end of this test
  // succeeds with it, so the newline must not count as part of the PIN.
  WriteFile(pinFile, std::string(kUserPin) + "\n");
  struct Case {
    const char* name;
    std::vector<std::string> key;
    int status;
    std::string says;
  };
  // The first case relies on PKCS11_MODULE not being set where the tests run; otherwise the tool
  // would take its module from there. The expected texts are specific, because status 2 is shared
  // by all of these refusals and would not tell one from another.
  const std::vector<Case> cases = {
      {"no module", {"--key", Uri("release")}, 2, "--pkcs11-module PATH"},
      {"a module that is not one",
       {"--key", Uri("release"), "--pkcs11-module", pinFile},
       2,
       "Couldn't load the PKCS#11 module"},
      {"a key the token does not hold",
       {"--key", Uri("none"), "--pkcs11-module", kModule},
       2,
       "holds no Ed25519 private key"},
      {"another token",
       {"--key", "pkcs11:token=elsewhere;object=release?pin-value=1234",
        "--pkcs11-module", kModule},
       2,
       "no PKCS#11 token"},
      {"a wrong PIN",
       {"--key", tokenPrefix + ";object=release?pin-value=4321",
        "--pkcs11-module", kModule},
       2,
       "CKR_PIN_INCORRECT"},
      {"no PIN",
       {"--key", tokenPrefix + ";object=release", "--pkcs11-module", kModule},
       2,
       "user PIN"},
      {"an attribute it does not know",
       {"--key", tokenPrefix + ";object=release;flavour=x?pin-value=1234",
        "--pkcs11-module", kModule},
       2,
       "flavour is not supported"},
      {"a public key object",
       {"--key", tokenPrefix + ";object=release;type=public?pin-value=1234",
        "--pkcs11-module", kModule},
       2,
       "type=private"},
      {"a module beside a key file",
       {"--key", dir_.File("release.key"), "--pkcs11-module", kModule},
       2,
       "--pkcs11-module is for"},
  };
  // One snapshot serves the whole loop, as no case here changes the container beforehand and each
  // run must leave it alone.
  const std::string before = ReadFile(Container());
  const std::vector<std::string> entries = dir_.Entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = RunTool(SignArgs(c.key));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    EXPECT_EQ(ReadFile(Container()), before);
    EXPECT_EQ(dir_.Entries(), entries);
  }

  // The PIN from a file, the way it stays out of the command line.
  Result r = RunTool(SignArgs(
      {"--key", tokenPrefix + ";object=release?pin-source=file:" + pinFile,
       "--pkcs11-module", kModule}));
  // Runs on the container the refusals left behind, with the same token and key, which shows that
  // those cases failed for their own reasons and not because the setup could not sign.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SignatureOf(Pub("release"), 0)["status"], "valid");
}

#endif  // VEMO_SOFTHSM2_MODULE

}  // namespace
}  // namespace tools
}  // namespace vemo
