/*
 * Drives UpgradeFile against real files in a scratch directory. A typical test builds a container
 * in memory, may damage it, writes it out and parses it, then compares records, error text,
 * progress lines and extracted bytes with values worked out by hand. A container here is a
 * 128-byte header followed by inner files, each a 128-byte header and its payload, and most
 * expected offsets follow from that. Extraction goes back to the container by its path after the
 * parse, so several tests cut, remove or replace the file between the two steps. One test forks a
 * child with a small file system of its own to run out of space.
 */
#include "upgradeFile/UpgradeFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/ContainerBuilder.h"
#include "testing/InnerHeaderList.h"
#include "testing/ScratchDir.h"
#include "upgradeFile/ContainerLayout.h"

namespace vemo {
namespace upgradeFile {
namespace {

using test::ContainerBuilder;
using test::ContainerBytes;
using test::CutTo;
using test::FlipByte;
using test::SetContainerFileSize;
using test::WriteBytes;

// Walks the records in container order. It works after a failed parse too, where it gives the
// offsets of the inner files verified before the failure.
std::vector<std::uint32_t> PayloadOffsetsOf(const UpgradeFile& reader) {
  std::vector<std::uint32_t> offsets;
  for (std::size_t i = 0; i < reader.InnerFileCount(); ++i) {
    offsets.push_back(reader.Record(i).payloadOffset);
  }
  return offsets;
}

// Returns an empty string for a missing file as well as for an empty one, so a test that must tell
// them apart also asks Exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. The
// result is 0 when there is no such file, and lstat reports a symbolic link itself, not its
// target.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The reader prints progress lines; every call goes through these so that
// the lines can be checked and do not clutter the test output.
bool Parse(UpgradeFile* reader, const std::string& name,
           std::string* out = nullptr) {
  ::testing::internal::CaptureStdout();
  const bool ok = reader->ParseFile(name);
  // Ends the capture whether or not the caller wants the text: gtest allows one stdout capture at
  // a time, so one left open would break the next call.
  const std::string printed = ::testing::internal::GetCapturedStdout();
  if (out != nullptr) *out = printed;
  return ok;
}

bool Extract(UpgradeFile* reader, unsigned int index, const std::string& dest,
             std::string* out = nullptr) {
  ::testing::internal::CaptureStdout();
  const bool ok = reader->ExtractFile(index, dest);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  if (out != nullptr) *out = printed;
  return ok;
}

// The lengths 5, 7 and 13 all differ, so a record in the wrong place shows by its size. Their
// total is 25.
const std::vector<std::string> kPayloads = {"first", "second!",
                                            "third payload"};
// Payload offsets of kPayloads in a built container. The first is 128 + 128 = 256, after the
// container header and one inner header; then 256 + 5 + 128 = 389 and 389 + 7 + 128 = 524.
const std::vector<std::uint32_t> kOffsets = {256, 389, 524};

// Gives each test a scratch directory and ways to put containers in it. Writing a name again
// replaces the earlier file, which the loops below rely on.
class UpgradeFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Checks with EXPECT because gtest's ASSERT macros need a function returning void. The path
  // comes back even when the write failed, and the parse that follows then fails as well.
  std::string Write(const std::string& name, const ContainerBytes& bytes) {
    std::string error;
    EXPECT_TRUE(WriteBytes(Path(name), bytes, &error)) << error;
    return Path(name);
  }

  // A parsed reader over the three-file container.
  std::string WriteThree(UpgradeFile* reader) {
    // The path is returned so that a test can alter the container behind the reader's back; the
    // reader keeps the same path for its extractions.
    const std::string path =
        Write("three", ContainerBuilder(kPayloads).Build());
    EXPECT_TRUE(Parse(reader, path)) << reader->ErrorMessage();
    return path;
  }

  // Must stay declared before dir_, whose initializer calls it: members are initialized in the
  // order of their declaration.
  test::ScratchDir scratch_;
  const std::string dir_ = scratch_.Path();
};

// Table of single changes to the three-file container, each with the result, the error text and
// the number of inner files recorded before the parse stopped.
TEST_F(UpgradeFileTest, ParseCases) {
  using Mutate = void (*)(ContainerBytes*, const ContainerBuilder&);
  // A plain function pointer, so the lambdas in the table cannot capture anything; the builder is
  // passed in for the offsets they need.
  const struct {
    const char* name;
    Mutate mutate;
    bool ok;
    const char* error;
    std::size_t verified;  // inner files recorded
  } kCases[] = {
      {"intact", [](ContainerBytes*, const ContainerBuilder&) {}, true, "", 3},
      {"trailing bytes",
       [](ContainerBytes* b, const ContainerBuilder&) {
         // The parse ends where the payload sizes reach the header's total, so what follows the
         // last inner file does not affect its result.
         b->resize(b->size() + 300, 0xEE);
       },
       true, "", 3},
      {"total covers two files, third damaged",
       [](ContainerBytes* b, const ContainerBuilder& c) {
         // After two inner files the sum is 5 + 7 = 12, the new total, so the parse ends there and
         // the damaged third header is not looked at.
         SetContainerFileSize(b, 5 + 7);
         FlipByte(b, c.InnerHeaderOffset(2));
       },
       true, "", 2},
      {"empty file",
       [](ContainerBytes* b, const ContainerBuilder&) { CutTo(b, 0); }, false,
       "Unable to read header bytes", 0},
      {"header cut to 127",
       [](ContainerBytes* b, const ContainerBuilder&) { CutTo(b, 127); }, false,
       "Unable to read header bytes", 0},
      {"identity byte 5",
       [](ContainerBytes* b, const ContainerBuilder&) { FlipByte(b, 5); },
       false, "Unable to parse header", 0},
      {"reserved header byte",
       [](ContainerBytes* b, const ContainerBuilder&) { FlipByte(b, 100); },
       false, "Unable to parse header", 0},
      {"header digest",
       [](ContainerBytes* b, const ContainerBuilder&) { FlipByte(b, 112); },
       false, "Unable to parse header", 0},
      {"header only",
       [](ContainerBytes* b, const ContainerBuilder&) { CutTo(b, 128); }, false,
       "Unable to read inner file header", 0},
      {"second inner header cut",
       [](ContainerBytes* b, const ContainerBuilder& c) {
         // The second inner header starts at 128 + 128 + 5 = 261, so the file ends at 388, one
         // byte short of that header's end.
         CutTo(b, c.InnerHeaderOffset(1) + 127);
       },
       false, "Unable to read inner file header", 1},
      {"total one short",
       [](ContainerBytes* b, const ContainerBuilder&) {
         // The sum goes 5, 12, 25 and never equals 24. The end test is for equality, so the parse
         // looks for a fourth header and meets the end of the file with three inner files
         // recorded.
         SetContainerFileSize(b, 5 + 7 + 13 - 1);
       },
       false, "Unable to read inner file header", 3},
      {"total one over",
       [](ContainerBytes* b, const ContainerBuilder&) {
         // The sum stops at 25, one below the total of 26, so here too a fourth header is wanted.
         SetContainerFileSize(b, 5 + 7 + 13 + 1);
       },
       false, "Unable to read inner file header", 3},
      {"second inner identity",
       [](ContainerBytes* b, const ContainerBuilder& c) {
         FlipByte(b, c.InnerHeaderOffset(1) + 3);
       },
       false, "Unable to parse inner header", 1},
      {"second payload cut",
       [](ContainerBytes* b, const ContainerBuilder& c) {
         // Leaves 6 of the second payload's 7 bytes: the file ends at 261 + 128 + 6 = 395.
         CutTo(b, c.InnerHeaderOffset(1) + 128 + 6);
       },
       false, "Unable to read bytes", 1},
      {"third payload byte",
       [](ContainerBytes* b, const ContainerBuilder& c) {
         // Offset 12 is the last of the third payload's 13 bytes and the last byte of the
         // container, so the digest has to cover the payload to its very end.
         FlipByte(b, c.InnerHeaderOffset(2) + 128 + 12);
       },
       false, "Header MD5 check failed", 2},
      {"first inner reserved byte",
       [](ContainerBytes* b, const ContainerBuilder& c) {
         // A header byte with no field of its own still counts: the inner digest covers the header
         // as well as the payload.
         FlipByte(b, c.InnerHeaderOffset(0) + 60);
       },
       false, "Header MD5 check failed", 0},
      {"first inner stored digest",
       [](ContainerBytes* b, const ContainerBuilder& c) {
         FlipByte(b, c.InnerHeaderOffset(0) + 127);
       },
       false, "Header MD5 check failed", 0},
      {"first inner size",
       [](ContainerBytes* b, const ContainerBuilder& c) {
         // With a size of 250 the payload would run from 256 to 506, still inside the 537-byte
         // container. The bytes can therefore all be read, and it is the digest that fails, not
         // the read.
         FlipByte(b, c.InnerHeaderOffset(0) + 15);  // 5 becomes 250
       },
       false, "Header MD5 check failed", 0},
  };
  const ContainerBuilder builder(kPayloads);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so that one case's change does not carry over into the next.
    ContainerBytes bytes = builder.Build();
    c.mutate(&bytes, builder);
    const std::string path = Write("case", bytes);
    UpgradeFile reader(path);
    // The empty name makes the parse use the path given to the constructor.
    EXPECT_EQ(Parse(&reader, ""), c.ok);
    EXPECT_EQ(reader.Valid(), c.ok);
    EXPECT_EQ(reader.ErrorMessage(), c.error);
    // Compares with the first c.verified entries of kOffsets: records made before a failure must
    // be kept, and none added for the inner file that failed.
    EXPECT_EQ(PayloadOffsetsOf(reader),
              std::vector<std::uint32_t>(kOffsets.begin(),
                                         kOffsets.begin() + c.verified));
    // ASSERT rather than EXPECT, because the loop below passes each index to Record, which must be
    // less than the count.
    ASSERT_EQ(reader.InnerFileCount(), c.verified);
    for (std::size_t i = 0; i < c.verified; ++i) {
      EXPECT_EQ(reader.Record(i).size, kPayloads[i].size());
    }
  }
}

// Records are kept in blocks of 1024; inner files on either side of a
// block's end are found and extracted, and the observer hears of every
// header in order.
TEST_F(UpgradeFileTest, ManyInnerFilesAcrossRecordBlocks) {
  std::vector<std::string> payloads;
  // 2050 is two full blocks of 1024 and two records more, so the third block is in use but mostly
  // empty. The payloads are the decimal numbers themselves, which tells them apart.
  for (int i = 0; i < 2050; ++i) payloads.push_back(std::to_string(i));
  const ContainerBuilder builder(payloads);
  UpgradeFile reader;
  // Adds the container header to what InnerHeaderList collects. It counts the calls because the
  // container header must be reported once, not once for each inner file.
  struct HeaderSeen : test::InnerHeaderList {
    void HeaderVerified(const UpgradeFileInformation& header) override {
      headerSize = header.FileSize();
      ++headerCalls;
    }
    std::uint32_t headerSize = 0;
    int headerCalls = 0;
  } seen;
  // Has to come before the parse, since the observer is told of headers while they are being
  // verified.
  reader.SetObserver(&seen);
  ASSERT_TRUE(Parse(&reader, Write("many", builder.Build())));
  ASSERT_EQ(reader.InnerFileCount(), payloads.size());
  EXPECT_EQ(seen.headerCalls, 1);
  EXPECT_EQ(seen.headerSize, reader.Information().FileSize());
  ASSERT_EQ(seen.headers.size(), payloads.size());
  // The first and last record of each block: 0 and 1023, 1024 and 2047, then 2048 and 2049 in the
  // partly filled third.
  for (std::size_t i : {0u, 1023u, 1024u, 2047u, 2048u, 2049u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reader.Record(i).payloadOffset,
              builder.InnerHeaderOffset(i) + layout::kHeaderSize);
    EXPECT_EQ(reader.Record(i).size, payloads[i].size());
    EXPECT_EQ(seen.headers[i].FileSize(), payloads[i].size());
    EXPECT_EQ(0, std::memcmp(reader.Record(i).digest,
                             seen.headers[i].contentDigest.data(), 16));
    EXPECT_TRUE(Extract(&reader, static_cast<unsigned int>(i), Path("out")));
    EXPECT_EQ(ReadAll(Path("out")), payloads[i]);
  }
  // Index 2050 would fall in slot 2 of the third block, inside a block that is in use but past the
  // last record. The bound therefore has to be the record count, not the size of the blocks.
  EXPECT_FALSE(Extract(&reader, 2050, Path("out")));
  EXPECT_EQ(reader.ErrorMessage(), "Invalid offset");
}

// DestinationWritten tells a success, or a failure after the destination was
// emptied, from a failure before it was reached.
TEST_F(UpgradeFileTest, WhatAnExtractionWrote) {
  UpgradeFile reader;
  WriteThree(&reader);
  EXPECT_TRUE(Extract(&reader, 0, Path("zero")));
  EXPECT_TRUE(reader.DestinationWritten());
  // The extraction before this one left DestinationWritten() true, so this also shows that the
  // flag is reset by a call that fails on its index.
  EXPECT_FALSE(Extract(&reader, 3, Path("never")));
  EXPECT_FALSE(reader.DestinationWritten());
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  // A directory is refused after the index has been accepted, so this covers the second way of
  // failing before anything is emptied.
  EXPECT_FALSE(Extract(&reader, 0, Path("dir")));
  EXPECT_FALSE(reader.DestinationWritten());
}

TEST_F(UpgradeFileTest, PathErrors) {
  UpgradeFile unnamed;
  std::string printed;
  // Neither the constructor nor the call names a file. The parse fails before its first progress
  // line, which is why nothing is printed.
  EXPECT_FALSE(Parse(&unnamed, "", &printed));
  EXPECT_EQ(unnamed.ErrorMessage(), "No file specified");
  EXPECT_EQ(printed, "");

  UpgradeFile missing(Path("absent"));
  EXPECT_FALSE(Parse(&missing, ""));
  EXPECT_EQ(missing.ErrorMessage(), "Couldn't open file " + Path("absent") +
                                        ": error: " + std::strerror(ENOENT));
  EXPECT_FALSE(missing.Valid());
}

TEST_F(UpgradeFileTest, OffsetsFollowTheHeadersAndTheTotalDecidesTheEnd) {
  ContainerBytes bytes =
      ContainerBuilder(
          {std::string(10, 'a'), std::string(20, 'b'), std::string(30, 'c')})
          .Build();
  UpgradeFile reader;
  EXPECT_TRUE(Parse(&reader, Write("sixty", bytes)));
  // The offsets are 128 + 128 = 256, 256 + 10 + 128 = 394 and 394 + 20 + 128 = 542.
  EXPECT_EQ(PayloadOffsetsOf(reader),
            (std::vector<std::uint32_t>{256, 394, 542}));
  EXPECT_EQ(reader.Information().FileSize(), 60u);

  // The sum goes 10, 30, 60 and steps over 50. Passing the total does not end the parse, so all
  // three inner files are recorded before the missing fourth header fails it.
  SetContainerFileSize(&bytes, 50);
  UpgradeFile fifty;
  EXPECT_FALSE(Parse(&fifty, Write("fifty", bytes)));
  EXPECT_EQ(fifty.ErrorMessage(), "Unable to read inner file header");
  EXPECT_EQ(PayloadOffsetsOf(fifty).size(), 3u);
}

// The total is compared after an inner file, not before the first one. A total of zero is
// therefore met by one empty inner file, whose header is still read and recorded.
TEST_F(UpgradeFileTest, EmptyPayloadUnderZeroTotal) {
  UpgradeFile reader;
  std::string printed;
  EXPECT_TRUE(
      Parse(&reader, Write("zero", ContainerBuilder({""}).Build()), &printed));
  EXPECT_EQ(PayloadOffsetsOf(reader), (std::vector<std::uint32_t>{256}));
  EXPECT_EQ(printed,
            "Upgrade file size0\nRead 128 bytes: Total 256\nBytes to read 0\n");
}

// The number after Total counts all bytes read so far, headers included. In the first case it is
// 128 + 128 = 256, then 256 + 1025 + 128 = 1409. The line is printed for a short header read as
// well, with the bytes that did arrive.
TEST_F(UpgradeFileTest, ProgressLinesAsPrinted) {
  const struct {
    const char* name;
    std::vector<std::string> payloads;
    std::size_t cut;  // 0: whole container
    const char* printed;
  } kCases[] = {
      {"two files",
       {std::string(1025, 'x'), "ab"},
       0,
       "Upgrade file size1027\n"
       "Read 128 bytes: Total 256\n"
       "Bytes to read 1025\n"
       "Read 128 bytes: Total 1409\n"
       "Bytes to read 2\n"},
      {"header only",
       {},
       0,
       "Upgrade file size0\n"
       "Read 0 bytes: Total 128\n"},
      {"inner header cut",
       {"abc"},
       128 + 50,
       "Upgrade file size3\n"
       "Read 50 bytes: Total 178\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ContainerBytes bytes = ContainerBuilder(c.payloads).Build();
    if (c.cut != 0) CutTo(&bytes, c.cut);
    UpgradeFile reader;
    std::string printed;
    // The result is ignored on purpose: the second and third cases fail to parse, and what matters
    // here is the text printed up to that point.
    Parse(&reader, Write("progress", bytes), &printed);
    EXPECT_EQ(printed, c.printed);
  }
}

// Payload sizes around the chunk ends (the first chunk is 976 bytes, the
// later ones 1024) parse, extract byte for byte, and fail with the payload one
// byte short.
TEST_F(UpgradeFileTest, PayloadsAroundTheChunkSize) {
  // The second chunk ends at 976 + 1024 = 2000, hence 2000 and 2001. The sizes around 1024 would
  // show a first chunk taken to be as long as the later ones.
  for (std::size_t size :
       {1u, 975u, 976u, 977u, 1023u, 1024u, 1025u, 2000u, 2001u, 2049u}) {
    SCOPED_TRACE(size);
    std::string payload;
    for (std::size_t i = 0; i < size; ++i) {
      // The i * 31 part alone repeats every 256 bytes, so a chunk written twice or out of place
      // could go unnoticed. Adding i / 256 makes the rounds differ: byte 0 is 0, while byte 1024
      // is 4.
      payload += static_cast<char>(i * 31 + i / 256);
    }
    ContainerBytes bytes = ContainerBuilder({payload, "tail"}).Build();
    UpgradeFile reader;
    ASSERT_TRUE(Parse(&reader, Write("chunk", bytes))) << reader.ErrorMessage();
    std::string printed;
    EXPECT_TRUE(Extract(&reader, 0, Path("out"), &printed));
    EXPECT_EQ(printed, "Bytes to extract " + std::to_string(size) + "\n");
    EXPECT_EQ(ReadAll(Path("out")), payload);
    // The inner file after the large one checks that the offset moved on by the whole payload. It
    // goes to the same destination, so bytes left from a longer earlier payload would show.
    EXPECT_TRUE(Extract(&reader, 1, Path("out")));
    EXPECT_EQ(ReadAll(Path("out")), "tail");

    // The first payload starts at 256, so this removes its last byte and everything behind it. For
    // size 1 no payload byte is left at all.
    CutTo(&bytes, 256 + size - 1);
    UpgradeFile cut;
    EXPECT_FALSE(Parse(&cut, Write("chunk", bytes)));
    EXPECT_EQ(cut.ErrorMessage(), "Unable to read bytes");
  }
}

TEST_F(UpgradeFileTest, StoredPathAndSwitchingPath) {
  const std::string a = Write("a", ContainerBuilder({"payload of a"}).Build());
  const std::string b =
      Write("b", ContainerBuilder({"payload of b", "more"}).Build());
  UpgradeFile reader(a);
  EXPECT_TRUE(Parse(&reader, ""));
  EXPECT_EQ(reader.InnerFileCount(), 1u);
  EXPECT_TRUE(Extract(&reader, 0, Path("out")));
  EXPECT_EQ(ReadAll(Path("out")), "payload of a");

  // Another name replaces the stored one, for the parse and for extraction;
  // the lists are those of the new parse alone.
  EXPECT_TRUE(Parse(&reader, b));
  // Both offsets come from b: 256, then 256 + 12 + 128 = 396. Records kept from a would make the
  // list longer.
  EXPECT_EQ(PayloadOffsetsOf(reader), (std::vector<std::uint32_t>{256, 396}));
  EXPECT_TRUE(Extract(&reader, 0, Path("out")));
  EXPECT_EQ(ReadAll(Path("out")), "payload of b");
  // The stored path is now b, which holds two inner files where a holds one.
  EXPECT_TRUE(Parse(&reader, ""));
  EXPECT_EQ(reader.InnerFileCount(), 2u);

  // A failing parse leaves nothing of the earlier one behind.
  ContainerBytes broken = ContainerBuilder({"x"}).Build();
  // Damages the container header itself, so the parse fails before any inner file and nothing can
  // be recorded.
  FlipByte(&broken, 0);
  EXPECT_FALSE(Parse(&reader, Write("broken", broken)));
  EXPECT_FALSE(reader.Valid());
  EXPECT_EQ(reader.InnerFileCount(), 0u);
  EXPECT_TRUE(PayloadOffsetsOf(reader).empty());
  // The parsed header fields are dropped along with the records; a stale total from b would show
  // here.
  EXPECT_EQ(reader.Information().FileSize(), 0u);
  EXPECT_EQ(reader.ErrorMessage(), "Unable to parse header");
  EXPECT_TRUE(Parse(&reader, a));
  // The parse just before succeeded, yet the earlier text stays. ErrorMessage() means something
  // only after a call that returned false.
  EXPECT_EQ(reader.ErrorMessage(), "Unable to parse header");
}

TEST_F(UpgradeFileTest, InvalidOffset) {
  // No file exists under this name, yet the error is about the index: the index is checked before
  // the container is opened.
  UpgradeFile unparsed(Path("none"));
  EXPECT_FALSE(Extract(&unparsed, 0, Path("out")));
  EXPECT_EQ(unparsed.ErrorMessage(), "Invalid offset");

  UpgradeFile reader;
  WriteThree(&reader);
  EXPECT_FALSE(Extract(&reader, 3, Path("out")));
  EXPECT_EQ(reader.ErrorMessage(), "Invalid offset");
  // The largest index must be refused like any other that is too high, without wrapping around to
  // a valid one.
  EXPECT_FALSE(Extract(&reader, 0xFFFFFFFFu, Path("out")));
  EXPECT_FALSE(Exists(Path("out")));
}

TEST_F(UpgradeFileTest, ExtractAfterParseFailedOnInnerFileThree) {
  ContainerBuilder builder({"zero", "one", "two", "three", "four"});
  ContainerBytes bytes = builder.Build();
  // Changes the first payload byte of inner file 3, so its header is read and accepted as a header
  // before the digest fails.
  FlipByte(&bytes, builder.InnerHeaderOffset(3) + 128);
  UpgradeFile reader;
  ASSERT_FALSE(Parse(&reader, Write("c", bytes)));
  EXPECT_FALSE(reader.Valid());
  const char* kNames[] = {"zero", "one", "two"};
  for (unsigned int i = 0; i < 3; ++i) {
    // Extraction depends on the records, not on Valid(), which is false here.
    EXPECT_TRUE(Extract(&reader, i, Path("out"))) << reader.ErrorMessage();
    EXPECT_EQ(ReadAll(Path("out")), kNames[i]);
  }
  EXPECT_FALSE(Extract(&reader, 3, Path("out")));
  EXPECT_EQ(reader.ErrorMessage(), "Invalid offset");
}

TEST_F(UpgradeFileTest, DestinationCreatedOrReplaced) {
  UpgradeFile reader;
  const std::string container =
      Write("c", ContainerBuilder({"", "payload"}).Build());
  ASSERT_TRUE(Parse(&reader, container));

  // umask returns the old mask while setting a new one, so this call is there to save it.
  const mode_t old_mask = umask(0);
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    umask(mask);
    // Each mask needs a name not used before, because an existing destination would keep its old
    // permissions.
    const std::string dest = Path("new" + std::to_string(mask));
    EXPECT_TRUE(Extract(&reader, 1, dest));
    // New files are asked for with 0755, less the mask: 0755 under 022 and 0700 under 077.
    EXPECT_EQ(ModeOf(dest), 0755 & ~mask);
  }
  // The mask belongs to the whole process and would otherwise affect the files of later tests. The
  // checks above are EXPECTs, so a failed one does not skip this line.
  umask(old_mask);

  // An existing file of ours is emptied first and keeps its bits.
  const std::string dest = Path("existing");
  { std::ofstream(dest) << "much longer old contents"; }
  ASSERT_EQ(chmod(dest.c_str(), 0640), 0);
  EXPECT_TRUE(Extract(&reader, 1, dest));
  // The old text is longer than the payload, so its tail would show if the file were not emptied
  // first.
  EXPECT_EQ(ReadAll(dest), "payload");
  EXPECT_EQ(ModeOf(dest), 0640u);

  std::string printed;
  // Nothing is copied for an empty payload, but the destination must still be emptied; it held
  // seven bytes before.
  EXPECT_TRUE(Extract(&reader, 0, dest, &printed));
  EXPECT_EQ(printed, "Bytes to extract 0\n");
  EXPECT_EQ(ReadAll(dest), "");
  EXPECT_TRUE(Extract(&reader, 0, Path("empty")));
  // ReadAll alone would also give an empty string if the file had not been created.
  EXPECT_TRUE(Exists(Path("empty")));
  EXPECT_EQ(ReadAll(Path("empty")), "");
  EXPECT_EQ(reader.ErrorMessage(), "");
}

TEST_F(UpgradeFileTest, ContainerGoneOrChangedAfterParse) {
  UpgradeFile reader;
  const std::string container = WriteThree(&reader);

  // Cuts the container at 524 + 4 = 528, leaving 4 of the third payload's 13 bytes. The record
  // still says 13, which is why the progress line does too.
  ASSERT_EQ(truncate(container.c_str(), kOffsets[2] + 4), 0);
  std::string printed;
  EXPECT_FALSE(Extract(&reader, 2, Path("partial"), &printed));
  EXPECT_EQ(reader.ErrorMessage(), "Error reading internal file to extract");
  EXPECT_EQ(printed, "Bytes to extract 13\n");
  EXPECT_EQ(ReadAll(Path("partial")), "thir");  // left as far as it got

  ASSERT_EQ(unlink(container.c_str()), 0);
  EXPECT_FALSE(Extract(&reader, 0, Path("out")));
  EXPECT_EQ(reader.ErrorMessage(), "Couldn't open upgrade file " + container +
                                       ": error: " + std::strerror(ENOENT));
  // The container is opened before the destination, so a container that is gone leaves no empty
  // file behind.
  EXPECT_FALSE(Exists(Path("out")));
}

// A FIFO would block the open until some writer came, and the run with it;
// a directory or a device is no container either. Each is refused at once,
// for the parse and for an extraction whose container was swapped for one.
// The alarm turns a blocking open into a failure instead of a hang.
TEST_F(UpgradeFileTest, ContainersThatAreNotRegularFilesAreRefused) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_EQ(mkdir(Path("directory").c_str(), 0755), 0);
  // No system call reports this error for these paths; it is the text expected whenever the opened
  // path is not a regular file.
  const std::string kRefused = std::strerror(EPERM);
  alarm(20);
  for (const std::string& path :
       {Path("fifo"), Path("directory"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    UpgradeFile reader;
    EXPECT_FALSE(Parse(&reader, path));
    EXPECT_EQ(reader.ErrorMessage(),
              "Couldn't open file " + path + ": error: " + kRefused);
  }

  UpgradeFile reader;
  const std::string container = WriteThree(&reader);
  ASSERT_EQ(unlink(container.c_str()), 0);
  // The FIFO takes over the container's path while the reader still holds valid records, so the
  // extraction must check the type again for itself.
  ASSERT_EQ(mkfifo(container.c_str(), 0600), 0);
  EXPECT_FALSE(Extract(&reader, 0, Path("out")));
  EXPECT_EQ(reader.ErrorMessage(),
            "Couldn't open upgrade file " + container + ": error: " + kRefused);
  EXPECT_FALSE(Exists(Path("out")));
  // Cancels the alarm, whose signal would otherwise kill the test program during a later test.
  alarm(0);
}

// Sizes and offsets are 32-bit: an inner file whose payload would end past
// byte 4,294,967,295 fails the parse at its header, before any of it is
// read, rather than wrapping the running total around.
TEST_F(UpgradeFileTest, PayloadsPastTheLastOffsetFailAtTheirHeader) {
  // The payload starts at 256, so this size ends at 256 + 4,294,967,039 = 4,294,967,295. One byte
  // more passes the limit.
  const std::uint32_t kFits = 0xFFFFFFFFu - 256;  // ends on the last byte
  const struct {
    std::uint32_t size;
    const char* error;
  } kCases[] = {
      {kFits, "Unable to read bytes"},  // the file is shorter than that
      {kFits + 1, "Unable to read inner file header"},
      {0xFFFFFFFFu, "Unable to read inner file header"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    // Room for the two headers and no payload. The size that fits thus gets past the offset check
    // and fails on reading, while the others fail before that, which the error text tells apart.
    ContainerBytes bytes(2 * layout::kHeaderSize);
    EncodeContainerHeader({}, c.size, bytes.data());
    EncodeInnerHeader({}, c.size, bytes.data() + layout::kHeaderSize);
    UpgradeFile reader;
    EXPECT_FALSE(Parse(&reader, Write("large", bytes)));
    EXPECT_EQ(reader.ErrorMessage(), c.error);
  }
}

// Payloads of 4,294,967,295 and 11 bytes under a total of 10: a 32-bit
// running total would come round to exactly the end test after the second
// inner file. The file really is that long (sparse), so nothing but the
// offset check stops the parse.
TEST_F(UpgradeFileTest, SizesThatWouldWrapOntoTheEndTestAreRefused) {
  const std::string path = Path("wrapping");
  ContainerBytes head(2 * layout::kHeaderSize);
  EncodeContainerHeader({}, 10, head.data());
  EncodeInnerHeader({}, 0xFFFFFFFFu, head.data() + layout::kHeaderSize);
  ContainerBytes tail(layout::kHeaderSize + 11, 'x');
  EncodeInnerHeader({}, 11, tail.data());
  {
    // The enclosing block closes the stream, so that its buffered bytes are in the file before the
    // parse opens it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()),
              static_cast<std::streamsize>(head.size()));
    // Moves to 256 + 4,294,967,295, beyond the end of what was written; the gap becomes a hole
    // that reads as zeros. The ll suffix keeps the sum in 64 bits.
    out.seekp(static_cast<std::streamoff>(head.size()) + 0xFFFFFFFFll);
    out.write(reinterpret_cast<const char*>(tail.data()),
              static_cast<std::streamsize>(tail.size()));
    ASSERT_TRUE(out.good());
  }
  UpgradeFile reader;
  EXPECT_FALSE(Parse(&reader, path));
  EXPECT_EQ(reader.ErrorMessage(), "Unable to read inner file header");
  EXPECT_FALSE(reader.Valid());
}

// Extracting into the container itself would empty it before a byte was
// copied: refused, and the container left as it was.
TEST_F(UpgradeFileTest, ContainerIsNeverItsOwnDestination) {
  UpgradeFile reader;
  const std::string container = WriteThree(&reader);
  const std::string before = ReadAll(container);
  EXPECT_FALSE(Extract(&reader, 2, container));
  EXPECT_EQ(reader.ErrorMessage(), "Couldn't open extraction file " +
                                       container +
                                       ": error: " + std::strerror(EPERM));
  // The error text alone would not show whether the file had been emptied before the refusal.
  EXPECT_EQ(ReadAll(container), before);
}

TEST_F(UpgradeFileTest, MissingDestinationDirectory) {
  UpgradeFile reader;
  WriteThree(&reader);
  const std::string dest = Path("no/such/dir/out");
  EXPECT_FALSE(Extract(&reader, 0, dest));
  EXPECT_EQ(reader.ErrorMessage(), "Couldn't open extraction file " + dest +
                                       ": error: No such file or directory");
}

// Each refused destination fails before anything is truncated or written:
// the file it names (and what a link points to) stays as it was.
TEST_F(UpgradeFileTest, UnsafeDestinationsAreRefusedUntouched) {
  UpgradeFile reader;
  WriteThree(&reader);
  const std::string target = Path("target");
  { std::ofstream(target) << "precious"; }
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(symlink(target.c_str(), Path("symlink").c_str()), 0);
  // Opening this link with permission to create would make the file it points to; the last check
  // of this test looks for that file.
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  // Gives the target a second name, raising its link count to 2. Writing through either name would
  // change the same file.
  ASSERT_EQ(link(target.c_str(), Path("hardlink").c_str()), 0);
  ASSERT_EQ(mkdir(Path("directory").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);

  // Links are expected to fail with ELOOP, as an open that does not follow them does; the other
  // kinds are expected to give EPERM.
  const std::string kLoop = std::strerror(ELOOP);
  const std::string kPerm = std::strerror(EPERM);
  const struct {
    const char* name;
    const std::string& reason;
  } kCases[] = {
      {"symlink", kLoop},   {"dangling", kLoop}, {"hardlink", kPerm},
      {"directory", kPerm}, {"fifo", kPerm},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dest = Path(c.name);
    std::string printed;
    EXPECT_FALSE(Extract(&reader, 0, dest, &printed));
    EXPECT_EQ(reader.ErrorMessage(),
              "Couldn't open extraction file " + dest + ": error: " + c.reason);
    // The refusal comes before the "Bytes to extract" line, so nothing is printed.
    EXPECT_EQ(printed, "");
  }
  // Checked once after the loop: the target can be reached through both the symbolic and the hard
  // link, so either one being written would show here.
  EXPECT_EQ(ReadAll(target), "precious");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_FALSE(Exists(Path("nowhere")));
}

// Root may write to the file whatever its permissions, so nothing but the check of the owner can
// stop this extraction.
TEST_F(UpgradeFileTest, AnotherUsersFileIsRefusedUntouched) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  UpgradeFile reader;
  WriteThree(&reader);
  const std::string dest = Path("theirs");
  { std::ofstream(dest) << "not yours"; }
  ASSERT_EQ(chown(dest.c_str(), 65534, 65534), 0) << std::strerror(errno);
  EXPECT_FALSE(Extract(&reader, 0, dest));
  EXPECT_EQ(reader.ErrorMessage(), "Couldn't open extraction file " + dest +
                                       ": error: Operation not permitted");
  EXPECT_EQ(ReadAll(dest), "not yours");
}

// Sends the text in a single write, because the kernel takes an id map in one piece. A short write
// counts as failure.
bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Runs in a forked child: becomes root of a new user and mount namespace,
// mounts a 64 KiB tmpfs on dir and extracts the first payload of container
// into it. Returns "skip: why" when the namespace cannot be had, else the
// result and the error text.
std::string ExtractOntoSmallTmpfs(const std::string& container,
                                  const std::string& dir) {
  // Read before unshare: inside the new namespace the ids show as unmapped until the maps are
  // written.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  // The new user namespace supplies the rights that the mounts below need without being root
  // outside. It requires a process with one thread, which a freshly forked child has.
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return std::string("skip: unshare: ") + std::strerror(errno);
  }
  // The order matters: without privileges outside, the kernel refuses a gid_map until setgroups
  // has been denied. Each map makes the caller's own id appear as 0.
  if (!WriteProcFile("/proc/self/setgroups", "deny") ||
      !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return std::string("skip: id maps: ") + std::strerror(errno);
  }
  // Makes the mounts private first, so that the tmpfs is not passed on to the parent's view of the
  // directory.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
    return std::string("skip: mount: ") + std::strerror(errno);
  }
  UpgradeFile reader(container);
  if (!reader.ParseFile()) return "parse: " + reader.ErrorMessage();
  const bool ok = reader.ExtractFile(0, dir + "/out");
  return std::string(ok ? "true" : "false") + "\n" + reader.ErrorMessage();
}

TEST_F(UpgradeFileTest, WriteFailureOnFullFileSystem) {
  // The payload of 204,800 bytes cannot fit in the 65,536 bytes of the tmpfs, so the write must
  // fail partway. The container lies outside that directory and stays readable.
  const std::string container =
      Write("c", ContainerBuilder({std::string(200 * 1024, 'p')}).Build());
  const std::string dir = Path("small");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    const int null_fd = open("/dev/null", O_WRONLY);
    // The child calls the reader directly, without the capturing helpers, so its progress lines
    // are sent away here.
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    const std::string report = ExtractOntoSmallTmpfs(container, dir);
    const bool sent = write(fds[1], report.data(), report.size()) ==
                      static_cast<ssize_t>(report.size());
    // Leaves without running destructors or flushing stdio, so the child neither tears down the
    // fixture it shares with the parent nor prints inherited output a second time.
    _exit(sent ? 0 : 1);
  }
  // The parent must give up its own write end, or the read loop below would never see the end of
  // the pipe.
  close(fds[1]);
  std::string report;
  char chunk[256];
  ssize_t n;
  // Reads until the child's end closes, and only then waits for it, so a child blocked on a full
  // pipe cannot leave both waiting.
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
    report.append(chunk, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  // rfind with position 0 tests for a prefix. Where CI is set a skip counts as a failure, so the
  // test cannot silently stop running there.
  if (report.rfind("skip: ", 0) == 0) {
    if (std::getenv("CI") != nullptr) FAIL() << report;
    GTEST_SKIP() << report;
  }
  EXPECT_EQ(report, "false\nCouldn't write extraction file " + dir +
                        "/out: error: No space left on device");
}

// Every single-byte change anywhere in a container makes the parse fail, and
// so does every cut short of the end.
TEST_F(UpgradeFileTest, EveryByteAndEveryLengthMatters) {
  // An empty payload sits between two others, so its digest is covered as well. The container has
  // 4 * 128 + 7 = 519 bytes, which gives 519 changes and 519 shorter lengths.
  const ContainerBytes whole = ContainerBuilder({"ab", "", "cdefg"}).Build();
  const std::string path = Path("sweep");
  for (std::size_t at = 0; at < whole.size(); ++at) {
    ContainerBytes bytes = whole;
    FlipByte(&bytes, at);
    Write("sweep", bytes);
    UpgradeFile reader;
    EXPECT_FALSE(Parse(&reader, path)) << "byte " << at;
  }
  for (std::size_t length = 0; length < whole.size(); ++length) {
    ContainerBytes bytes = whole;
    CutTo(&bytes, length);
    Write("sweep", bytes);
    UpgradeFile reader;
    EXPECT_FALSE(Parse(&reader, path)) << "length " << length;
  }
  // The untouched container has to parse, or the failures above would prove nothing.
  Write("sweep", whole);
  UpgradeFile reader;
  EXPECT_TRUE(Parse(&reader, path)) << reader.ErrorMessage();
}

// Extraction in the parse's own pass: the payloads asked for are written as
// they are read, each "Bytes to extract" right after its "Bytes to read",
// byte for byte what ExtractFile writes.
TEST_F(UpgradeFileTest, ExtractWhileParsingWritesWhatItReads) {
  // The sizes 4, 2049, 0 and 5 add up to 2058. They take in a payload of several chunks and an
  // empty one.
  const std::vector<std::string> payloads = {"zero", std::string(2049, 'y'), "",
                                             "three"};
  const std::string path =
      Write("one-pass", ContainerBuilder(payloads).Build());
  UpgradeFile reader;
  // Inner file 0 is not asked for, so its "Bytes to read 4" must have no "Bytes to extract" line
  // after it.
  reader.ExtractWhileParsing(1, Path("one"));
  reader.ExtractWhileParsing(2, Path("two"));
  reader.ExtractWhileParsing(3, Path("three"));
  std::string printed;
  ASSERT_TRUE(Parse(&reader, path, &printed)) << reader.ErrorMessage();
  EXPECT_TRUE(reader.ExtractedWhileParsing());
  EXPECT_EQ(printed,
            "Upgrade file size2058\n"
            "Read 128 bytes: Total 256\n"
            "Bytes to read 4\n"
            "Read 128 bytes: Total 388\n"
            "Bytes to read 2049\n"
            "Bytes to extract 2049\n"
            "Read 128 bytes: Total 2565\n"
            "Bytes to read 0\n"
            "Bytes to extract 0\n"
            "Read 128 bytes: Total 2693\n"
            "Bytes to read 5\n"
            "Bytes to extract 5\n");
  for (unsigned i = 1; i < 4; ++i) {
    EXPECT_TRUE(Extract(&reader, i, Path("again")));
    EXPECT_EQ(ReadAll(Path(i == 1   ? "one"
                           : i == 2 ? "two"
                                    : "three")),
              ReadAll(Path("again")));
  }
  EXPECT_EQ(
      reader.WrittenDestinations(),
      (std::vector<std::string>{Path("one"), Path("two"), Path("three")}));

  // An inner file the container does not have is not extracted, and the
  // parse says so before anyone asks.
  UpgradeFile beyond;
  // The container's inner files are 0 to 3. The parse still succeeds, so a caller has to ask
  // ExtractedWhileParsing() and not rely on the result alone.
  beyond.ExtractWhileParsing(4, Path("four"));
  ASSERT_TRUE(Parse(&beyond, path));
  EXPECT_EQ(beyond.ErrorMessage(), "Invalid offset");
  EXPECT_FALSE(beyond.ExtractedWhileParsing());
  EXPECT_TRUE(beyond.WrittenDestinations().empty());
  EXPECT_FALSE(Exists(Path("four")));
}

// A failure in the pass names what was written so far for removal; a
// refused destination fails the parse untouched and is not named.
TEST_F(UpgradeFileTest, ExtractWhileParsingFailures) {
  ContainerBytes bytes = ContainerBuilder(kPayloads).Build();
  FlipByte(&bytes, kOffsets[2] + 1);  // inner file 2's payload
  UpgradeFile damaged;
  damaged.ExtractWhileParsing(1, Path("one"));
  damaged.ExtractWhileParsing(2, Path("two"));
  EXPECT_FALSE(Parse(&damaged, Write("damaged", bytes)));
  // Both payloads were written without trouble and it was the digest that failed, so the flag
  // stays false although the parse returned false.
  EXPECT_FALSE(damaged.ExtractionFailed());
  // Asking changes nothing: inner file 2 was never recorded, and the parse's
  // own reason stands.
  EXPECT_FALSE(damaged.ExtractedWhileParsing());
  EXPECT_EQ(damaged.ErrorMessage(), "Header MD5 check failed");
  // The digest can be compared only after the whole payload has been read, and by then the damaged
  // bytes are already in "two". It is listed although incomplete in that sense, so that the caller
  // can remove it.
  EXPECT_EQ(damaged.WrittenDestinations(),
            (std::vector<std::string>{Path("one"), Path("two")}));

  const std::string target = Path("target");
  { std::ofstream(target) << "precious"; }
  ASSERT_EQ(symlink(target.c_str(), Path("symlink").c_str()), 0);
  UpgradeFile refused;
  // Inner file 0 comes first and is written before the link is refused, so the list holds one name
  // when the parse fails.
  refused.ExtractWhileParsing(0, Path("zero"));
  refused.ExtractWhileParsing(1, Path("symlink"));
  EXPECT_FALSE(
      Parse(&refused, Write("three", ContainerBuilder(kPayloads).Build())));
  EXPECT_TRUE(refused.ExtractionFailed());
  EXPECT_EQ(refused.ErrorMessage(), "Couldn't open extraction file " +
                                        Path("symlink") +
                                        ": error: " + std::strerror(ELOOP));
  EXPECT_EQ(refused.WrittenDestinations(),
            std::vector<std::string>{Path("zero")});
  EXPECT_EQ(ReadAll(target), "precious");

  // A later parse starts its list afresh.
  ASSERT_EQ(unlink(Path("symlink").c_str()), 0);
  // The requests outlast the failed parse and are carried out again. With the link gone, the same
  // name is now created as a regular file.
  EXPECT_TRUE(Parse(&refused, Path("three")));
  // "zero" appears once, not twice, because the names from the failed parse were dropped.
  EXPECT_EQ(refused.WrittenDestinations(),
            (std::vector<std::string>{Path("zero"), Path("symlink")}));
}

}  // namespace
}  // namespace upgradeFile
}  // namespace vemo
