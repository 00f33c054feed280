/*
 * Assembles upgrade containers in memory for tests, damages them on purpose and writes them to
 * disk. Specs queued by Add become, in the same order, inner files behind one container header
 * when Build lays them out; Build is const and can be repeated. The header digest covers the
 * header's leading bytes, so it has to be recomputed after a field there changes. FlipByte and
 * CutTo leave digests as they were, whereas SetContainerFileSize seals the header again.
 */
#include "upgradeFile/testing/ContainerBuilder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/Md5.h"
#include "upgrader/utils/ScopedFd.h"

namespace vemo {
namespace upgradeFile {

namespace {

// Text longer than the field is cut without a terminating NUL, and shorter text is padded with
// zeros: with width 4, "abcdef" is stored as "abcd" and "ab" as "ab" plus two NULs.
void PutText(unsigned char* field, std::size_t width, const std::string& text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

void Digest(const unsigned char* data, std::size_t size, Md5State* state) {
  // Test payloads stay far below 2 GiB; feed in int-sized steps regardless.
  while (size > 0) {
    // The cap keeps the cast to int below from overflowing; 2.5 GiB would go in as 1, 1 and 0.5
    // GiB.
    const std::size_t n = std::min<std::size_t>(size, 1 << 30);
    md5_append(state, data, static_cast<int>(n));
    data += n;
    size -= n;
  }
}

}  // namespace

ContainerBuilder::ContainerBuilder(ContainerFields fields)
    : fields_(std::move(fields)) {}

ContainerBuilder::ContainerBuilder(const std::vector<std::string>& payloads) {
  for (const std::string& payload : payloads) Add(payload);
}

ContainerBuilder& ContainerBuilder::Add(InnerFileSpec file) {
  files_.push_back(std::move(file));
  return *this;
}

ContainerBuilder& ContainerBuilder::Add(std::string payload) {
  InnerFileSpec file;
  file.payload = std::move(payload);
  return Add(std::move(file));
}

ContainerBytes ContainerBuilder::Build() const {
  using namespace layout;
  // The offset one past the last inner file is the length of the whole container. Bytes that no
  // field covers stay zero.
  ContainerBytes out(InnerHeaderOffset(files_.size()), 0);
  unsigned char* h = out.data();
  std::memcpy(h + kContainerMagicOffset, kContainerMagic, kContainerMagicSize);
  WriteBE16(h + kWord16Offset, fields_.word16);
  PutText(h + kText32Offset, kText32Size, fields_.text32);
  PutText(h + kText16Offset, kText16Size, fields_.text16);
  PutText(h + kText8aOffset, kText8Size, fields_.text8a);
  WriteBE32(h + kNumber32aOffset, fields_.number32a);
  PutText(h + kText8bOffset, kText8Size, fields_.text8b);
  PutText(h + kText8cOffset, kText8Size, fields_.text8c);
  WriteBE32(h + kNumber32bOffset, fields_.number32b);
  // Counts payload bytes only, without the inner headers: payloads of 10 and 20 bytes give 30.
  std::uint32_t total = 0;
  for (const InnerFileSpec& file : files_) {
    total += static_cast<std::uint32_t>(file.payload.size());
  }
  WriteBE32(h + kFileSizeOffset, total);
  SealContainerHeader(&out);

  for (std::size_t i = 0; i < files_.size(); ++i) {
    const InnerFileSpec& file = files_[i];
    unsigned char* inner = out.data() + InnerHeaderOffset(i);
    std::memcpy(inner + kInnerMagicOffset, kInnerMagic, kInnerMagicSize);
    WriteBE32(inner + kInnerNumber32aOffset, file.number32a);
    WriteBE32(inner + kInnerNumber32bOffset, file.number32b);
    WriteBE32(inner + kInnerFileSizeOffset,
              static_cast<std::uint32_t>(file.payload.size()));
    PutText(inner + kInnerText32Offset, kInnerText32Size, file.text32);
    std::memcpy(inner + kHeaderSize, file.payload.data(), file.payload.size());

    Md5State state;
    md5_init(&state);
    // Both calls feed one running digest, as if header prefix and payload were adjacent. The
    // number, size and text fields must be written before this.
    Digest(inner, kDigestedPrefix, &state);
    Digest(inner + kHeaderSize, file.payload.size(), &state);
    md5_finish(&state, inner + kContentDigestOffset);
  }
  return out;
}

// Inner files are packed without padding. With header size H and payloads of 10 and 20 bytes,
// index 0 gives H, 1 gives 2H + 10, and 2, the end, 3H + 30. The index may equal the file count
// but not exceed it.
std::size_t ContainerBuilder::InnerHeaderOffset(std::size_t index) const {
  std::size_t offset = layout::kHeaderSize;
  for (std::size_t i = 0; i < index; ++i) {
    offset += layout::kHeaderSize + files_[i].payload.size();
  }
  return offset;
}

// Inverting all eight bits guarantees a changed byte, and a second call restores it. The offset
// must lie inside the container.
void FlipByte(ContainerBytes* bytes, std::size_t offset) {
  (*bytes)[offset] = static_cast<unsigned char>(~(*bytes)[offset]);
}

void CutTo(ContainerBytes* bytes, std::size_t length) {
  if (length < bytes->size()) bytes->resize(length);
}

// Resealing keeps the header digest matching, so a reader meets the altered size rather than a
// digest mismatch.
void SetContainerFileSize(ContainerBytes* bytes, std::uint32_t fileSize) {
  layout::WriteBE32(bytes->data() + layout::kFileSizeOffset, fileSize);
  SealContainerHeader(bytes);
}

void SealContainerHeader(ContainerBytes* bytes) {
  Md5State state;
  md5_init(&state);
  md5_append(&state, bytes->data(), static_cast<int>(layout::kDigestedPrefix));
  md5_finish(&state, bytes->data() + layout::kHeaderDigestOffset);
}

bool WriteBytes(const std::string& path, const ContainerBytes& bytes,
                std::string* error) {
  upgrader::utils::ScopedFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    *error = "Couldn't create " + path + ": error: " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so one is supplied for the message.
      if (n == 0) errno = EIO;
      *error = "Couldn't write " + path + ": error: " + std::strerror(errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing by hand lets an error reported only at close fail the call; release keeps the
  // destructor from closing the descriptor again.
  if (close(fd.release()) != 0) {
    *error = "Couldn't close " + path + ": error: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace upgradeFile
}  // namespace vemo
