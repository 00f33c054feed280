/*
 * Checks containers from two sides: UpgradeFile parses what ContainerWriter produced, and the raw
 * bytes, sizes and directory entries on disk are compared with computed values. The first tests
 * cover accepted writes, signing, output mode and progress reports. Two tables then drive
 * parameterised tests: one of calls Write must refuse, one of inputs altered through the
 * between-passes hook. Each test makes its own ScratchDir, so comparing a directory's full listing
 * shows whether a temporary file was left behind. Expected sizes are counted in kHeaderSize units:
 * one container header, plus one inner header per input.
 */
#include "tools/ContainerWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "testing/InnerHeaderList.h"
#include "testing/Payload.h"
#include "testing/ScratchDir.h"
#include "testing/SignedContainer.h"
#include "testing/TestFiles.h"
#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/SignatureTrailer.h"
#include "upgradeFile/SigningKeys.h"
#include "upgradeFile/UpgradeFile.h"

namespace vemo {
namespace tools {
namespace {

namespace layout = vemo::upgradeFile::layout;
using test::Exists;
using test::MakeSparseFile;
using test::Padded;
using test::Pattern;
using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;
using vemo::upgradeFile::UpgradeFile;

// An input with every carried field at its default.
ContainerWriter::Input At(const std::string& path) {
  // Default fields mean empty texts, which fit their fields, so a case built on this input can
  // fail only for what it changes afterwards.
  ContainerWriter::Input input;
  input.path = path;
  return input;
}

// Round trip with distinct values in the carried fields, so that two fields swapped or cut short
// between writer and reader show up as a mismatch.
TEST(ContainerWriterTest, WritesWhatTheReaderVerifiesAndExtracts) {
  ScratchDir dir;
  // Sizes cross the writer's 64 KiB buffer and the reader's 1 KiB chunk; one
  // payload is empty but not last.
  const std::vector<std::string> payloads = {Pattern(10, 1), Pattern(0, 2),
                                             Pattern(64 * 1024 + 1, 3),
                                             Pattern(1025, 4)};
  std::vector<ContainerWriter::Input> inputs;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    ContainerWriter::Input input;
    input.path = dir.File("in" + std::to_string(i));
    input.number32a = static_cast<std::uint32_t>(100 + i);
    // Counts down from the top of the 32-bit range, so a value handled as signed or narrowed would
    // not come back equal.
    input.number32b = 0xFFFFFFFFu - static_cast<std::uint32_t>(i);
    input.text32 = "file " + std::to_string(i);
    WriteFile(input.path, payloads[i]);
    inputs.push_back(input);
  }
  // With 32 characters no padding NUL is left, so a reader or writer that relied on a terminator
  // would fail here. One character more is refused, as the table below checks.
  inputs[3].text32 = std::string(32, 'z');  // exactly the field's width

  ContainerWriter::Header header;
  header.word16 = 0xBEEF;
  header.text32 = "release 1.2";
  header.text16 = "";
  header.text8a = "a";
  header.number32a = 0x01020304;
  header.text8b = "bb";
  header.text8c = "12345678";
  header.number32b = 0xFFFFFFFFu;

  ContainerWriter writer;
  const std::string out = dir.File("ud-test.bin");
  ASSERT_TRUE(writer.Write(out, header, inputs)) << writer.ErrorMessage();

  // The payloads add up to 10 + 0 + 65537 + 1025 = 66572 bytes. No key is set, so only the five
  // headers come on top, with no trailer.
  std::uint64_t total = 0;
  for (const std::string& p : payloads) total += p.size();
  EXPECT_EQ(ReadFile(out).size(),
            layout::kHeaderSize * (payloads.size() + 1) + total);

  UpgradeFile reader(out);
  test::InnerHeaderList headers;
  // The observer has to be in place before ParseFile, since the inner headers compared below are
  // gathered while the container is parsed.
  reader.SetObserver(&headers);
  ASSERT_TRUE(reader.ParseFile()) << reader.ErrorMessage();
  ASSERT_TRUE(reader.Valid());
  const auto& info = reader.Information();
  EXPECT_EQ(info.word16, 0xBEEF);
  EXPECT_EQ(info.text32, Padded("release 1.2", 32));
  EXPECT_EQ(info.text16, std::string(16, '\0'));
  EXPECT_EQ(info.text8a, Padded("a", 8));
  EXPECT_EQ(info.number32a, 0x01020304u);
  EXPECT_EQ(info.text8b, Padded("bb", 8));
  EXPECT_EQ(info.text8c, "12345678");
  EXPECT_EQ(info.number32b, 0xFFFFFFFFu);
  // The container header's fileSize counts payload bytes alone; the inner headers between the
  // payloads are not in it.
  EXPECT_EQ(info.fileSize, total);

  ASSERT_EQ(reader.InnerFileCount(), payloads.size());
  ASSERT_EQ(headers.headers.size(), payloads.size());
  // The first payload follows the container header and its own inner header. With 128-byte headers
  // the expected offsets run 256, 394, 522 and 66187; the empty second payload moves the third on
  // by one header only.
  std::uint64_t offset = 2 * layout::kHeaderSize;
  for (std::uint32_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE("inner file " + std::to_string(i));
    const auto& inner = headers.headers[i];
    EXPECT_EQ(reader.Record(i).payloadOffset, offset);
    EXPECT_EQ(inner.fileSize, payloads[i].size());
    EXPECT_EQ(inner.number32a, inputs[i].number32a);
    EXPECT_EQ(inner.number32b, inputs[i].number32b);
    EXPECT_EQ(inner.text32, Padded(inputs[i].text32, 32));
    const std::string extracted = dir.File("out" + std::to_string(i));
    ASSERT_TRUE(reader.ExtractFile(i, extracted)) << reader.ErrorMessage();
    EXPECT_EQ(ReadFile(extracted), payloads[i]);
    offset += payloads[i].size() + layout::kHeaderSize;
  }
}

// An empty input is refused as the last of several, yet accepted when it is the only one. The
// result is two headers and nothing else, with the payload offset equal to the file's size.
TEST(ContainerWriterTest, SingleEmptyInputMakesTheSmallestContainer) {
  ScratchDir dir;
  WriteFile(dir.File("empty"), "");
  ContainerWriter writer;
  const std::string out = dir.File("c.bin");
  ASSERT_TRUE(writer.Write(out, {}, {At(dir.File("empty"))}))
      << writer.ErrorMessage();
  EXPECT_EQ(ReadFile(out).size(), 2 * layout::kHeaderSize);
  UpgradeFile reader(out);
  ASSERT_TRUE(reader.ParseFile()) << reader.ErrorMessage();
  ASSERT_EQ(reader.InnerFileCount(), 1u);
  EXPECT_EQ(reader.Record(0).payloadOffset, 2 * layout::kHeaderSize);
}

// The release a trailer of `path` binds to and the key that signed it, when
// the file ends in a trailer that signs all that comes before it.
bool TrailerOf(const std::string& path, upgradeFile::SignatureTrailer* out) {
  // Checks the trailer's form and the size it claims to sign, not the signature itself. A false
  // return leaves *out untouched.
  const std::string bytes = ReadFile(path);
  const std::size_t kSize = upgradeFile::SignatureTrailer::kSize;
  // Has to come before the subtraction below, which would wrap around for a file shorter than a
  // trailer and point far outside the buffer.
  if (bytes.size() < kSize) return false;
  upgradeFile::SignatureTrailer trailer;
  if (!trailer.Decode(reinterpret_cast<const unsigned char*>(bytes.data()) +
                          bytes.size() - kSize,
                      kSize) ||
      trailer.signedSize != bytes.size() - kSize) {
    return false;
  }
  *out = trailer;
  return true;
}

ContainerWriter::Release ReleaseOf(const std::string& product,
                                   std::uint32_t securityVersion) {
  ContainerWriter::Release release;
  // A non-fatal EXPECT, because GoogleTest's ASSERT macros return without a value and so can't be
  // used in a function that returns one.
  EXPECT_TRUE(upgradeFile::MakeProductId(product, &release.product));
  release.securityVersion = securityVersion;
  return release;
}

// Signing one container with a key of its own leaves the writer as it was:
// a later Write is unsigned, or signed with the key set before, not with
// the key Sign was given.
TEST(ContainerWriterTest, SignLeavesLaterWritesAsTheyWere) {
  // Two separate pairs, so the key id in a trailer tells which of them signed. The product texts
  // and security versions differ as well, to catch a release that leaks without its key.
  const test::TestKeyPair own = test::FreshKeyPair();
  const test::TestKeyPair other = test::FreshKeyPair();
  for (const bool keySet : {false, true}) {
    SCOPED_TRACE(keySet ? "a key set before" : "no key set");
    ScratchDir dir;
    WriteFile(dir.File("in"), "payload");
    ContainerWriter writer;
    if (keySet) writer.SetSigningKey(own.secretKey, ReleaseOf("own", 3));
    const std::string first = dir.File("first.bin");
    ASSERT_TRUE(writer.Write(first, {}, {At(dir.File("in"))}))
        << writer.ErrorMessage();
    // When a key was set, the first container already ends in a trailer of that key, so this call
    // also covers replacing one signer's trailer by another's.
    ASSERT_TRUE(writer.Sign(first, other.secretKey, ReleaseOf("other", 9)))
        << writer.ErrorMessage();
    upgradeFile::SignatureTrailer trailer;
    ASSERT_TRUE(TrailerOf(first, &trailer));
    EXPECT_EQ(trailer.keyId, upgradeFile::KeyIdOf(other.publicKey));
    EXPECT_EQ(upgradeFile::ProductText(trailer.product), "other");

    const std::string second = dir.File("second.bin");
    ASSERT_TRUE(writer.Write(second, {}, {At(dir.File("in"))}))
        << writer.ErrorMessage();
    if (!keySet) {
      // Two headers and the 7 bytes of "payload": the exact size leaves no room for a trailer,
      // which proves the second container unsigned.
      EXPECT_EQ(ReadFile(second).size(), 2 * layout::kHeaderSize + 7);
      continue;
    }
    ASSERT_TRUE(TrailerOf(second, &trailer));
    EXPECT_EQ(trailer.keyId, upgradeFile::KeyIdOf(own.publicKey));
    EXPECT_EQ(upgradeFile::ProductText(trailer.product), "own");
    EXPECT_EQ(trailer.securityVersion, 3u);
  }
}

TEST(ContainerWriterTest, ReplacesAnExistingOutputWithTheUsualMode) {
  ScratchDir dir;
  WriteFile(dir.File("in"), "payload");
  const std::string out = dir.File("c.bin");
  WriteFile(out, "old contents");
  // The umask belongs to the whole process, so the result is kept in a variable and the old mask
  // put back before an assertion can leave the test early.
  mode_t saved = ::umask(027);
  ContainerWriter writer;
  bool written = writer.Write(out, {}, {At(dir.File("in"))});
  ::umask(saved);
  ASSERT_TRUE(written) << writer.ErrorMessage();
  UpgradeFile reader(out);
  EXPECT_TRUE(reader.ParseFile()) << reader.ErrorMessage();
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // A new file's usual 0666 with the bits of 027 removed gives 0640. The old output was created
  // before the mask changed, so this tests the mode of the replacement, not one carried over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Listing the whole directory also proves that the temporary file written beside the output is
  // gone.
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"c.bin", "in"}));
}

// Progress goes forward over every pass, each byte counted once, and ends
// with all of the work done, in the size of what was written; for Sign the
// estimate made from the file's size only ever shrinks to the exact work.
TEST(ContainerWriterTest, ProgressCoversEveryPassAndEndsComplete) {
  const test::TestKeyPair keys = test::FreshKeyPair();
  ScratchDir dir;
  // Both inputs are larger than the writer's 64 KiB buffer, so a pass reports several times within
  // one input and not just at its end.
  WriteFile(dir.File("a"), Pattern(200000, 1));
  WriteFile(dir.File("b"), Pattern(70000, 2));
  const std::uint64_t payload = 270000;
  // Three headers, 384 bytes, plus the payload make 270384.
  const std::uint64_t written = 3 * layout::kHeaderSize + payload;
  const std::uint64_t trailer = upgradeFile::SignatureTrailer::kSize;
  // Members are in the order of the Progress arguments, which lets the recording lambda fill one
  // by plain brace initialisation.
  struct Call {
    std::uint64_t size, done, work;
  };
  const struct {
    const char* name;
    bool signedWrite;
    bool sign;
    // Expected work in bytes. Write digests the payloads, then writes headers and payloads: 270000
    // + 270384 = 540384. Signing adds one read back of what was written: 810768. Sign goes over
    // the container three times: 811152. The trailer's own bytes are not part of the work, though
    // they do count in the reported size.
    std::uint64_t work;
  } cases[] = {
      {"write", false, false, payload + written},
      {"signed write", true, false, payload + 2 * written},
      // Sign over a signed container: its old trailer is not counted.
      {"sign", true, true, 3 * written},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File("c.bin");
    ContainerWriter writer;
    if (c.signedWrite) writer.SetSigningKey(keys.secretKey, ReleaseOf("p", 1));
    std::vector<Call> calls;
    auto record = [&](std::uint64_t size, std::uint64_t done,
                      std::uint64_t work) {
      calls.push_back({size, done, work});
    };
    if (c.sign) {
      ASSERT_TRUE(writer.Write(out, {}, {At(dir.File("a")), At(dir.File("b"))}))
          << writer.ErrorMessage();
      // Set only after the Write that prepares the container, so the recorded calls are those of
      // Sign alone.
      writer.SetProgress(record);
      ASSERT_TRUE(writer.Sign(out, keys.secretKey, ReleaseOf("p", 2)))
          << writer.ErrorMessage();
    } else {
      writer.SetProgress(record);
      ASSERT_TRUE(writer.Write(out, {}, {At(dir.File("a")), At(dir.File("b"))}))
          << writer.ErrorMessage();
    }
    ASSERT_GT(calls.size(), 3u);
    // One report comes before any byte is handled, which lets a display start at zero with the
    // total already known.
    EXPECT_EQ(calls.front().done, 0u);
    for (std::size_t i = 1; i < calls.size(); ++i) {
      EXPECT_GE(calls[i].done, calls[i - 1].done);
      // Work may fall, as Sign's estimate does once the container has verified, but must not rise.
      // Together with the check on done, this keeps the fraction shown to a user from going
      // backwards.
      EXPECT_LE(calls[i].work, calls[i - 1].work);
      EXPECT_LE(calls[i].done, calls[i].work) << "call " << i;
      EXPECT_EQ(calls[i].size, calls.front().size);
    }
    EXPECT_EQ(calls.back().done, c.work);
    EXPECT_EQ(calls.back().work, c.work);
    // The sign case also has signedWrite set, so its size includes a trailer both before and after
    // the call: the old one is swapped for one of equal length.
    EXPECT_EQ(calls.front().size, written + (c.signedWrite ? trailer : 0));
    EXPECT_EQ(ReadFile(out).size(), calls.front().size);
  }
}

// Each case prepares its inputs in the scratch directory and must be refused
// with a message containing `message`, leaving an existing OUT untouched and
// nothing else behind.
struct Refusal {
  const char* name;
  std::function<void(const ScratchDir&, ContainerWriter::Header*,
                     std::vector<ContainerWriter::Input>*)>
      prepare;
  const char* message;
  // Stays last so that cases can leave it out. The test compares it with "c.bin" to decide whether
  // to plant an old container there.
  const char* out = "c.bin";
};

// The contents are never empty, so an input made here does not trip the rule about empty trailing
// inputs.
ContainerWriter::Input Small(const ScratchDir& dir, const std::string& name) {
  WriteFile(dir.File(name), "data of " + name);
  return At(dir.File(name));
}

const Refusal kRefusals[] = {
    {"text32TooLong",
     [](const ScratchDir& d, ContainerWriter::Header* h, auto* in) {
       h->text32 = std::string(33, 'a');
       in->push_back(Small(d, "a"));
     },
     "text32 is 33 bytes long, longer than its 32-byte field"},
    {"text16TooLong",
     [](const ScratchDir& d, ContainerWriter::Header* h, auto* in) {
       h->text16 = std::string(17, 'a');
       in->push_back(Small(d, "a"));
     },
     "text16 is 17 bytes long"},
    {"text8aTooLong",
     [](const ScratchDir& d, ContainerWriter::Header* h, auto* in) {
       h->text8a = "123456789";
       in->push_back(Small(d, "a"));
     },
     "text8a is 9 bytes long"},
    {"text8bTooLong",
     [](const ScratchDir& d, ContainerWriter::Header* h, auto* in) {
       h->text8b = "123456789";
       in->push_back(Small(d, "a"));
     },
     "text8b is 9 bytes long"},
    {"text8cTooLong",
     [](const ScratchDir& d, ContainerWriter::Header* h, auto* in) {
       h->text8c = "123456789";
       in->push_back(Small(d, "a"));
     },
     "text8c is 9 bytes long"},
    {"innerText32TooLong",
     [](const ScratchDir& d, ContainerWriter::Header*, auto* in) {
       // The fault sits in the second input, so the message has to name that input's path and not
       // merely the field.
       in->push_back(Small(d, "a"));
       in->push_back(Small(d, "b"));
       in->back().text32 = std::string(33, 'b');
     },
     "/b: text32 is 33 bytes long"},
    {"noInputs", [](const ScratchDir&, ContainerWriter::Header*, auto*) {},
     "No input files"},
    {"missingInput",
     [](const ScratchDir& d, ContainerWriter::Header*, auto* in) {
       in->push_back(Small(d, "a"));
       in->push_back(At(d.File("missing")));
     },
     "/missing: error: No such file or directory"},
    {"directoryInput",
     [](const ScratchDir& d, ContainerWriter::Header*, auto* in) {
       in->push_back(At(d.Path()));
     },
     "is not a regular file"},
    {"inputAbove32Bits",
     [](const ScratchDir& d, ContainerWriter::Header*, auto* in) {
       // One byte more than a 32-bit size field can hold. The file is sparse, so its 4 GiB take
       // almost no disk space.
       MakeSparseFile(d.File("huge"), std::uint64_t{1} << 32);
       in->push_back(At(d.File("huge")));
     },
     "is 4294967296 bytes; an inner file holds at most 4294967295"},
    {"totalAbove32Bits",
     [](const ScratchDir& d, ContainerWriter::Header*, auto* in) {
       // Each half fits its own size field; only the sum is too large. Three 128-byte headers and
       // 2^32 payload bytes give 4294967680, and the message names the input that crossed the
       // limit.
       MakeSparseFile(d.File("half1"), std::uint64_t{1} << 31);
       MakeSparseFile(d.File("half2"), std::uint64_t{1} << 31);
       in->push_back(At(d.File("half1")));
       in->push_back(At(d.File("half2")));
     },
     "/half2 would take the container to 4294967680 bytes"},
    {"lastByteJustPast32Bits",
     [](const ScratchDir& d, ContainerWriter::Header*, auto* in) {
       // Headers and payload end one byte past the last 32-bit offset.
       MakeSparseFile(d.File("big"), (std::uint64_t{1} << 32) - 256);
       // Two headers take 256 bytes, so the total is exactly 2^32, the smallest size this table
       // expects to be refused.
       in->push_back(At(d.File("big")));
     },
     "/big would take the container to 4294967296 bytes"},
    {"payloadStartsInRangeEndsPast",
     [](const ScratchDir& d, ContainerWriter::Header*, auto* in) {
       // The second payload starts at byte 4294967224 and would end past.
       MakeSparseFile(d.File("big"), (std::uint64_t{1} << 32) - 456);
       MakeSparseFile(d.File("tail"), 300);
       // The first payload ends at 2^32 - 200 and the next header at 2^32 - 72, still in range.
       // Adding 300 bytes gives 4294967524, so checking only where a payload starts would let this
       // through.
       in->push_back(At(d.File("big")));
       in->push_back(At(d.File("tail")));
     },
     "/tail would take the container to 4294967524 bytes"},
    {"payloadStartsPast32Bits",
     [](const ScratchDir& d, ContainerWriter::Header*, auto* in) {
       // The second inner header fits; its payload would start past.
       MakeSparseFile(d.File("big"), (std::uint64_t{1} << 32) - 300);
       in->push_back(At(d.File("big")));
       // The first input alone ends at 2^32 - 44, within range. The second header takes the
       // payload's start to 2^32 + 84, so the blame must fall on /a.
       in->push_back(Small(d, "a"));
     },
     "/a would take the container to"},
    {"emptyInputLast",
     [](const ScratchDir& d, ContainerWriter::Header*, auto* in) {
       // A non-empty input has to come first, because a lone empty input is a valid container.
       in->push_back(Small(d, "a"));
       WriteFile(d.File("empty"), "");
       in->push_back(At(d.File("empty")));
     },
     "is empty and last"},
    {"outputDirectoryMissing",
     [](const ScratchDir& d, ContainerWriter::Header*, auto* in) {
       in->push_back(Small(d, "a"));
     },
     "Couldn't create a temporary file beside", "no-such-dir/c.bin"},
    {"outputIsADirectory",
     [](const ScratchDir& d, ContainerWriter::Header*, auto* in) {
       in->push_back(Small(d, "a"));
       // A failed ASSERT here leaves only this lambda, not the test that called it. Creating the
       // directory at the output's path also stops the test from planting an old container there.
       ASSERT_EQ(::mkdir(d.File("c.bin").c_str(), 0755), 0);
     },
     "c.bin: it is not a regular file"},
    // Refused at once: nothing waits for a reader of the FIFO.
    {"outputIsAFifo",
     [](const ScratchDir& d, ContainerWriter::Header*, auto* in) {
       in->push_back(Small(d, "a"));
       ASSERT_EQ(::mkfifo(d.File("c.bin").c_str(), 0644), 0);
     },
     "c.bin: it is not a regular file"},
};

// Keeps GoogleTest from dumping the case's bytes into every test name line.
void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

class ContainerWriterRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(ContainerWriterRefusalTest, RefusesAndLeavesNothingBehind) {
  const Refusal& refusal = GetParam();
  ScratchDir dir;
  ContainerWriter::Header header;
  std::vector<ContainerWriter::Input> inputs;
  // Must run before the output's path is examined, since some cases create a directory or a FIFO
  // there themselves.
  refusal.prepare(dir, &header, &inputs);
  const std::string out = dir.File(refusal.out);
  // Unless the case made OUT itself or names another one, an old container
  // sits at OUT, and the refusal must keep it.
  const bool plantsOldOut = !Exists(out) && refusal.out == std::string("c.bin");
  if (plantsOldOut) WriteFile(out, "previous container");
  // Taken after the inputs and the old output exist, so any difference later comes from Write.
  const std::vector<std::string> before = dir.Entries();

  ContainerWriter writer;
  EXPECT_FALSE(writer.Write(out, header, inputs));
  // Matching part of the text is enough, since the full message may hold the scratch directory's
  // path, which the table can't know.
  EXPECT_NE(writer.ErrorMessage().find(refusal.message), std::string::npos)
      << writer.ErrorMessage();
  EXPECT_EQ(dir.Entries(), before);
  if (plantsOldOut) {
    // Size first: a writer that wrongly accepted one of the huge sparse
    // inputs would otherwise have the test read gigabytes into memory.
    struct stat st;
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The length of "previous container". The fatal assertion ends the test before ReadFile if the
    // size is wrong.
    ASSERT_EQ(st.st_size, 18);
    EXPECT_EQ(ReadFile(out), "previous container");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ContainerWriterRefusalTest,
                         ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& param) {
                           // GoogleTest builds the test's name from this, so case names must be
                           // unique and made of letters and digits.
                           return std::string(param.param.name);
                         });

// An input that changes after it was digested must not reach the container
// with a digest that no longer matches it.
struct Change {
  const char* name;
  std::string replacement;
};

void PrintTo(const Change& change, std::ostream* os) { *os << change.name; }

class ContainerWriterChangeTest : public ::testing::TestWithParam<Change> {};

TEST_P(ContainerWriterChangeTest, InputChangedBetweenPassesIsRefused) {
  ScratchDir dir;
  const std::string input = dir.File("in");
  // Ten bytes, against which the replacements are measured: eleven, nine, and ten with a different
  // last digit. The last keeps the size, so only comparing contents can catch it.
  WriteFile(input, "0123456789");
  const std::string out = dir.File("c.bin");
  ContainerWriter writer;
  // The hook runs inside Write, after the digest pass and before the copy, so the change falls
  // exactly between the two reads of the input.
  writer.SetBetweenPassesHook(
      [&] { WriteFile(input, GetParam().replacement); });
  EXPECT_FALSE(writer.Write(out, {}, {At(input)}));
  EXPECT_NE(writer.ErrorMessage().find("Input " + input + " changed"),
            std::string::npos)
      << writer.ErrorMessage();
  // No output existed before the call, so none may exist now: neither a partial container nor a
  // temporary file.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"in"});
}

INSTANTIATE_TEST_SUITE_P(Table, ContainerWriterChangeTest,
                         ::testing::Values(Change{"grown", "0123456789A"},
                                           Change{"shrunk", "012345678"},
                                           Change{"sameSizeOtherBytes",
                                                  "0123456780"}),
                         [](const ::testing::TestParamInfo<Change>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace tools
}  // namespace vemo
