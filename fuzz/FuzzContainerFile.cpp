// Container reader end to end: the input is written as a container file and
// parsed; the result and the recorded inner files must be what an independent
// walk of the bytes expects, and every recorded inner file must extract to
// exactly the bytes it came from.
//
// The container lives in a memfd reached through /proc/self/fd, so the
// reader opens it by path like any file and no disk is touched per input.
// Extractions go to a private temporary directory, removed again at exit;
// the reader refuses symbolic links as destinations, so a /proc path would
// not do there.
//
// The custom mutator recomputes digests (and, for a third of the inputs, the
// payload total) after each mutation; without that almost every input would
// stop at the first MD5 check.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/DigestFixup.h"
#include "fuzz/FuzzCheck.h"
#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/Md5.h"
#include "upgradeFile/UpgradeFile.h"

namespace {

namespace layout = vemo::upgradeFile::layout;
using vemo::upgradeFile::UpgradeFile;

// The memfd and the temporary directory, for the life of the process.
class Scratch {
 public:
  Scratch() {
    containerFd_ = memfd_create("container", MFD_CLOEXEC);
    if (containerFd_ < 0) Die("memfd_create");
    containerPath_ = "/proc/self/fd/" + std::to_string(containerFd_);
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_container_file.XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) Die("mkdtemp");
    dir_ = pattern;
    destination_ = dir_ + "/extracted";
  }
  ~Scratch() {
    unlink(destination_.c_str());
    rmdir(dir_.c_str());
    close(containerFd_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Replaces the container's contents with data[0..size).
  void SetContainer(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(containerFd_, 0) != 0) Die("ftruncate");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(containerFd_, data + done, size - done,
                               static_cast<off_t>(done));
      if (n <= 0) Die("pwrite");
      done += static_cast<std::size_t>(n);
    }
  }

  const std::string& containerPath() const { return containerPath_; }
  const std::string& destination() const { return destination_; }

 private:
  [[noreturn]] static void Die(const char* call) {
    std::fprintf(stderr, "fuzz_container_file: %s: error: %s\n", call,
                 std::strerror(errno));
    std::abort();
  }

  int containerFd_ = -1;
  std::string containerPath_;
  std::string dir_;
  std::string destination_;
};

Scratch* scratch = nullptr;

std::vector<unsigned char> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  FUZZ_CHECK(in.good());
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

bool DigestMatches(const std::uint8_t* digested, std::size_t size,
                   const std::uint8_t* payload, std::uint32_t payloadSize,
                   const std::uint8_t* stored) {
  unsigned char digest[layout::kDigestSize];
  vemo::upgradeFile::Md5State state;
  md5_init(&state);
  md5_append(&state, digested, static_cast<int>(size));
  md5_append(&state, payload, static_cast<int>(payloadSize));
  md5_finish(&state, digest);
  return std::memcmp(digest, stored, layout::kDigestSize) == 0;
}

// What a correct reader makes of data[0..size), worked out independently of
// the reader: whether it accepts, and the payloads it records (verified inner
// files, in order, up to the first failure or the one that completes the
// total).
struct Expected {
  bool accepted = false;
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> sizes;
};

Expected Walk(const std::uint8_t* data, std::size_t size) {
  Expected e;
  if (size < layout::kHeaderSize ||
      std::memcmp(data + layout::kContainerMagicOffset, layout::kContainerMagic,
                  layout::kContainerMagicSize) != 0 ||
      !DigestMatches(data, layout::kDigestedPrefix, nullptr, 0,
                     data + layout::kHeaderDigestOffset)) {
    return e;
  }
  const std::uint64_t headerTotal =
      layout::ReadBE32(data + layout::kFileSizeOffset);
  std::uint64_t pos = layout::kHeaderSize;
  std::uint64_t payloadTotal = 0;
  while (size - pos >= layout::kHeaderSize) {
    const std::uint8_t* inner = data + pos;
    const std::uint32_t payloadSize =
        layout::ReadBE32(inner + layout::kInnerFileSizeOffset);
    if (std::memcmp(inner + layout::kInnerMagicOffset, layout::kInnerMagic,
                    layout::kInnerMagicSize) != 0 ||
        payloadSize > size - pos - layout::kHeaderSize ||
        !DigestMatches(inner, layout::kDigestedPrefix,
                       inner + layout::kHeaderSize, payloadSize,
                       inner + layout::kContentDigestOffset)) {
      return e;
    }
    e.offsets.push_back(static_cast<std::uint32_t>(pos + layout::kHeaderSize));
    e.sizes.push_back(payloadSize);
    payloadTotal += payloadSize;
    if (payloadTotal == headerTotal) {
      e.accepted = true;
      return e;
    }
    pos += layout::kHeaderSize + payloadSize;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static Scratch instance;
  scratch = &instance;
  return 0;
}

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size,
                                        std::size_t maxSize);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data,
                                               std::size_t size,
                                               std::size_t maxSize,
                                               unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, maxSize);
  switch (seed % 3) {
    case 0:
      break;  // digests as mutated: the rejections stay covered
    case 1:
      vemo::fuzz::FixContainerDigests(data, size, false);
      break;
    default:
      vemo::fuzz::FixContainerDigests(data, size, true);
      break;
  }
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  scratch->SetContainer(data, size);
  UpgradeFile reader(scratch->containerPath());
  const bool parsed = reader.ParseFile();
  FUZZ_CHECK(parsed == reader.Valid());
  FUZZ_CHECK(parsed || !reader.ErrorMessage().empty());

  const Expected expected = Walk(data, size);
  FUZZ_CHECK(parsed == expected.accepted);
  const std::size_t count = reader.InnerFileCount();
  FUZZ_CHECK(count == expected.offsets.size());
  for (std::size_t i = 0; i < count; ++i) {
    FUZZ_CHECK(reader.Record(i).payloadOffset == expected.offsets[i]);
    FUZZ_CHECK(reader.Record(i).size == expected.sizes[i]);
  }

  // Each of them extracts to exactly its payload bytes.
  for (std::size_t i = 0; i < count; ++i) {
    const bool extracted = reader.ExtractFile(static_cast<unsigned int>(i),
                                              scratch->destination());
    if (!extracted) {
      std::fprintf(stderr, "ExtractFile(%zu): %s\n", i,
                   reader.ErrorMessage().c_str());
    }
    FUZZ_CHECK(extracted);
    const std::vector<unsigned char> got = ReadWhole(scratch->destination());
    const std::uint32_t offset = reader.Record(i).payloadOffset;
    FUZZ_CHECK(got.size() == reader.Record(i).size);
    FUZZ_CHECK(got.empty() ||
               std::memcmp(got.data(), data + offset, got.size()) == 0);
    FUZZ_CHECK(unlink(scratch->destination().c_str()) == 0);
  }
  FUZZ_CHECK(!reader.ExtractFile(static_cast<unsigned int>(count),
                                 scratch->destination()));
  FUZZ_CHECK(reader.ErrorMessage() == "Invalid offset");
  FUZZ_CHECK(reader.Valid() == parsed && reader.InnerFileCount() == count);
  return 0;
}
