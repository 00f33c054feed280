// make-fuzz-seeds OUT_DIR: writes the seed corpus of each fuzz target into
// OUT_DIR/<target>/, made with the tests' container builder. Run at build
// time, so no binary seeds live in the source tree. Exits non-zero with a
// message on the first file it cannot write.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "testing/ContainerBuilder.h"
#include "upgradeFile/ContainerLayout.h"

namespace {

namespace layout = vemo::upgradeFile::layout;
using vemo::test::ContainerBuilder;
using vemo::test::ContainerBytes;
using vemo::test::InnerFileSpec;
using vemo::upgradeFile::ContainerFields;

// Payload bytes that cover every byte value, so that a seed is not all text.
std::string Pattern(std::size_t size, unsigned char start) {
  std::string s(size, '\0');
  // Each byte is 7 more than the last, modulo 256. As 7 and 256 share no factor, the values repeat
  // only after 256 bytes; Pattern(10, 0) gives 0, 7, 14 and so on up to 63.
  for (std::size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>(static_cast<unsigned char>(start + i * 7));
  }
  return s;
}

// Copies size bytes from offset on. The caller must keep offset + size within bytes, as nothing is
// clamped here.
ContainerBytes Slice(const ContainerBytes& bytes, std::size_t offset,
                     std::size_t size) {
  return ContainerBytes(bytes.begin() + static_cast<long>(offset),
                        bytes.begin() + static_cast<long>(offset + size));
}

// The first argument is taken by value, so the caller's container stays as it was and can be used
// for further seeds.
ContainerBytes Append(ContainerBytes bytes, const ContainerBytes& tail) {
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

// Laid out like a real upgrade: the run extracts inner files 2, 3 and 4.
ContainerBuilder UpgradeLike() {
  ContainerFields fields;
  fields.word16 = 3;
  fields.text32 = "device-firmware";
  fields.text16 = "2.4.1";
  fields.text8a = "q7";
  fields.number32a = 20240101;
  fields.text8b = "rel";
  fields.text8c = "stable";
  fields.number32b = 7;
  ContainerBuilder builder(fields);
  const char* names[] = {"manifest", "notes", "fs-validator", "kernel_image",
                         "filesystem.db"};
  const std::string payloads[] = {"version=2.4.1\n", "", "#!/bin/sh\nexit 0\n",
                                  Pattern(700, 1), Pattern(300, 9)};
  // The count must match both arrays, which are paired by index. Entry 1 has an empty payload,
  // which puts a zero-length inner file between ones with content.
  for (int i = 0; i < 5; ++i) {
    InnerFileSpec file;
    file.payload = payloads[i];
    file.number32a = static_cast<std::uint32_t>(i);
    file.number32b = 0x01020304;
    file.text32 = names[i];
    builder.Add(file);
  }
  return builder;
}

class SeedWriter {
 public:
  explicit SeedWriter(std::string root) : root_(std::move(root)) {}

  bool Write(const std::string& target,
             const std::vector<ContainerBytes>& seeds) {
    if (!MakeDir(root_) || !MakeDir(root_ + "/" + target)) return false;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      const std::string path =
          root_ + "/" + target + "/seed-" + std::to_string(i);
      std::string error;
      if (!vemo::test::WriteBytes(path, seeds[i], &error)) {
        std::fprintf(stderr, "make-fuzz-seeds: %s\n", error.c_str());
        return false;
      }
    }
    return true;
  }

 private:
  static bool MakeDir(const std::string& path) {
    // A directory left by an earlier run counts as success, so the tool can be run again on the
    // same OUT_DIR.
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
    std::fprintf(stderr, "make-fuzz-seeds: Unable to create %s: error: %s\n",
                 path.c_str(), std::strerror(errno));
    return false;
  }

  std::string root_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-fuzz-seeds OUT_DIR\n");
    return 2;
  }

  const ContainerBuilder upgradeBuilder = UpgradeLike();
  const ContainerBytes upgrade = upgradeBuilder.Build();
  const ContainerBytes empty =
      ContainerBuilder(std::vector<std::string>{""}).Build();
  const ContainerBytes three =
      ContainerBuilder(std::vector<std::string>{Pattern(10, 0), Pattern(20, 50),
                                                Pattern(30, 100)})
          .Build();
  ContainerBytes shortTotal = three;
  vemo::test::SetContainerFileSize(&shortTotal, 50);
  ContainerBytes badPayload = three;
  vemo::test::FlipByte(&badPayload, three.size() - 1);
  ContainerBytes headerOnly = three;
  vemo::test::CutTo(&headerOnly, layout::kHeaderSize);

  std::vector<ContainerBytes> files = {
      empty,
      three,
      shortTotal,
      badPayload,
      headerOnly,
      ContainerBuilder(std::vector<std::string>{Pattern(1024, 3)}).Build(),
      ContainerBuilder(std::vector<std::string>{Pattern(1025, 5), ""}).Build(),
      upgrade,
      Append(three, ContainerBytes(40, 0xAA)),
  };

  ContainerBytes wrongIdentity = Slice(upgrade, 0, layout::kHeaderSize);
  vemo::test::FlipByte(&wrongIdentity, layout::kContainerMagicSize - 1);
  std::vector<ContainerBytes> headers = {
      Slice(upgrade, 0, layout::kHeaderSize),
      Slice(three, 0, layout::kHeaderSize),
      Slice(upgrade, 0, 200),
      Slice(upgrade, 0, layout::kHeaderSize - 1),
      wrongIdentity,
  };

  // An inner header, then a candidate digest: its own (a match), one byte
  // short of it, and followed by extra bytes.
  const std::size_t innerAt = upgradeBuilder.InnerHeaderOffset(2);
  const ContainerBytes inner = Slice(upgrade, innerAt, layout::kHeaderSize);
  const ContainerBytes stored =
      Slice(inner, layout::kContentDigestOffset, layout::kDigestSize);
  ContainerBytes wrongInner = inner;
  vemo::test::FlipByte(&wrongInner, 0);
  std::vector<ContainerBytes> inners = {
      inner,
      Append(inner, stored),
      Append(inner, Slice(stored, 0, layout::kDigestSize - 1)),
      Append(Append(inner, stored), ContainerBytes(5, 0x11)),
      Slice(three, layout::kHeaderSize, layout::kHeaderSize),
      wrongInner,
  };

  SeedWriter writer(argv[1]);
  if (!writer.Write("fuzz_container_file", files) ||
      !writer.Write("fuzz_container_header", headers) ||
      !writer.Write("fuzz_inner_header", inners)) {
    return 1;
  }
  return 0;
}
