#include "upgradeFile/UpgradeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/FdIo.h"
#include "base/PrintLine.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/Md5.h"

// Containers and payload offsets are handled in 64-bit file offsets on 32-bit
// devices too, so that large files open and seek.
static_assert(sizeof(off_t) >= 8, "build with _FILE_OFFSET_BITS=64");

namespace vemo {
namespace upgradeFile {

namespace {

using base::PrintLine;
using base::ReadFully;
using base::ScopedFd;
using base::SysError;
using base::WriteAll;
using layout::kChunkSize;
using layout::kHeaderSize;

// An inner file's digest starts with its header's first 112 bytes, which
// leave 48 bytes of an MD5 block pending. A first payload chunk that much
// shorter completes that block, and from then on every 1 KiB chunk reaches
// MD5 as whole blocks that it hashes straight from the buffer; chunks of a
// full 1 KiB would each be copied in and out of MD5's partial block.
constexpr std::uint32_t kFirstChunk = kChunkSize - layout::kDigestedPrefix % 64;

// The destinations lie in /tmp, where every process of the device may create
// files, and the runner is root: a planted symbolic link, hard link or FIFO
// would let anyone have root overwrite, or block on, a file of their choice.
// So nothing is followed, nothing is truncated before the open file has been
// checked, and a refused file is left exactly as it was (O_TRUNC would
// already have emptied it). O_NONBLOCK keeps a FIFO without a reader from
// blocking the open; it means nothing for the regular files that pass.
//
// The container itself is refused as well, before anything is truncated:
// reached through another name, extracting into it would empty it.
//
// Returns the open descriptor, or -1 with *reason set to the error to report:
// ELOOP for a symbolic link, EPERM for a file that is refused, else the
// error of the failed call. A file this call made and then could not check
// or empty is removed again: nothing of a failed open stays behind.
int OpenDestination(const std::string& destination,
                    const struct stat& container, int* reason) {
  constexpr int kFlags =
      O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  // O_EXCL tells a file made here from one that was there.
  bool made = true;
  int fd = base::Open(destination.c_str(), kFlags | O_CREAT | O_EXCL, 0755);
  if (fd < 0 && errno == EEXIST) {
    made = false;
    fd = base::Open(destination.c_str(), kFlags);
  }
  if (fd < 0) {
    *reason = errno;
    // A directory (EISDIR) or a FIFO without a reader (ENXIO) is refused for
    // what it is, not for the way the open happened to fail on it.
    struct stat st;
    if (*reason != ELOOP && lstat(destination.c_str(), &st) == 0 &&
        !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      *reason = EPERM;
    }
    return -1;
  }
  ScopedFd file(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *reason = errno;
    if (made) unlink(destination.c_str());
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink > 1 ||
      (st.st_dev == container.st_dev && st.st_ino == container.st_ino)) {
    *reason = EPERM;
    return -1;
  }
  int emptied;
  do {
    emptied = ftruncate(fd, 0);
  } while (emptied != 0 && errno == EINTR);
  if (emptied != 0) {
    *reason = errno;
    if (made) unlink(destination.c_str());
    return -1;
  }
  return file.release();
}

// Opens the container for reading. Anything but a regular file is refused
// (EPERM): a FIFO would block the open, and the run with it, while the
// feeder keeps the watchdog fed. O_NONBLOCK makes the open itself return at
// once; it means nothing for the regular file that passes. Returns the
// descriptor with its status in *st, or -1 with *reason set.
int OpenContainer(const std::string& path, struct stat* st, int* reason) {
  ScopedFd fd(base::Open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() || fstat(fd.get(), st) != 0) {
    *reason = errno;
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    *reason = EPERM;
    return -1;
  }
  return fd.release();
}

}  // namespace

void ProgressToStandardOutput(const char* line) { PrintLine("%s", line); }

void NoProgress(const char*) {}

// The lines are a few dozen bytes: a longer one is cut, never overrun.
void UpgradeFile::Progress(const char* format, ...) {
  char line[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  progress(line);
}

UpgradeFile::UpgradeFile() = default;

UpgradeFile::UpgradeFile(const std::string& containerPath)
    : path(containerPath) {}

UpgradeFile::~UpgradeFile() = default;

void UpgradeFile::AddRecord(const InnerFileRecord& record) {
  if (recordCount % kBlockRecords == 0) {
    recordBlocks.push_back(std::make_unique<InnerFileRecord[]>(kBlockRecords));
  }
  recordBlocks.back()[recordCount % kBlockRecords] = record;
  ++recordCount;
}

bool UpgradeFile::ParseFile() { return ParseFile(std::string()); }

// A second parse must not append to the first one's lists, nor leave a
// stale "valid" or a stale header behind when it fails.
void UpgradeFile::Reset() {
  written.clear();
  extractionFailed = false;
  extractedAll = false;
  information = UpgradeFileInformation();
  recordBlocks.clear();
  recordCount = 0;
  signedSize = 0;
  valid = false;
}

bool UpgradeFile::ParseFile(const std::string& name) {
  Reset();

  if (name.empty() && path.empty()) {
    errorMessage = "No file specified";
    return false;
  }
  if (!name.empty()) path = name;

  struct stat st;
  int reason = 0;
  ScopedFd container(OpenContainer(path, &st, &reason));
  if (!container.valid()) {
    errorMessage = SysError("Couldn't open file " + path, reason);
    return false;
  }
  return ParseOpen(container.get(), st);
}

bool UpgradeFile::ParseDescriptor(int fd) {
  Reset();
  path.clear();
  struct stat st;
  if (fstat(fd, &st) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
    errorMessage = SysError("Couldn't read the container", errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    errorMessage = SysError("Couldn't read the container", EPERM);
    return false;
  }
  return ParseOpen(fd, st);
}

bool UpgradeFile::ParseOpen(int fd, const struct stat& st) {
  // One buffer serves for headers and payload chunks alike, so memory use
  // does not grow with the container. MD5 reads it a word at a time when
  // it is word-aligned.
  alignas(4) unsigned char buffer[kChunkSize];
  if (!ReadContainerHeader(fd, buffer)) return false;

  // Sizes and payload offsets are 32-bit. The running total and the end
  // test are kept wider, so that sizes adding up past the last 32-bit offset
  // fail the parse instead of wrapping around onto the end test, where a
  // wrong total could pass for the right one.
  std::uint64_t total = kHeaderSize;
  for (std::uint64_t count = 0;;) {
    // The destination of an inner file extracted on the way stays open
    // past the end test, so the last one closes after the trailer's read.
    ScopedFd out;
    if (!ParseInnerFile(fd, st, count, buffer, &out, &total)) return false;
    ++count;
    // Holds exactly when the payloads read so far add up to the header's
    // total; bytes after that inner file are never read.
    if (total == kHeaderSize * (count + 1) + information.FileSize()) {
      return EndParse(fd, buffer, total);
    }
  }
}

bool UpgradeFile::ReadContainerHeader(int fd, unsigned char* buffer) {
  std::size_t got = 0;
  if (!ReadFully(fd, buffer, kHeaderSize, &got) || got < kHeaderSize) {
    errorMessage = "Unable to read header bytes";
    return false;
  }
  if (byteSink != nullptr) byteSink->Feed(buffer, kHeaderSize);
  if (!information.ParseHeader(buffer, kHeaderSize)) {
    errorMessage = "Unable to parse header";
    return false;
  }
  if (observer != nullptr) observer->HeaderVerified(information);
  Progress("Upgrade file size%u\n", information.FileSize());
  return true;
}

bool UpgradeFile::ParseInnerFile(int fd, const struct stat& container,
                                 std::uint64_t index, unsigned char* buffer,
                                 ScopedFd* out, std::uint64_t* total) {
  const std::uint64_t position = *total;
  InnerFileInformation inner;
  Md5State state;
  md5_init(&state);
  if (!ReadInnerHeader(fd, buffer, &inner, &state, total)) return false;

  // An inner file to extract while parsing goes to its destination as it
  // is read: the bytes written are the bytes digested.
  const std::string* destination = DestinationOf(index);
  if (destination != nullptr) {
    int reason = 0;
    out->reset(OpenDestination(*destination, container, &reason));
    if (!out->valid()) {
      errorMessage =
          SysError("Couldn't open extraction file " + *destination, reason);
      extractionFailed = true;
      return false;
    }
    written.push_back(*destination);
    Progress("Bytes to extract %u\n", inner.FileSize());
  }

  if (!ReadPayload(fd, buffer, inner.FileSize(), &state, out->get(),
                   destination, total)) {
    return false;
  }
  unsigned char digest[layout::kDigestSize];
  md5_finish(&state, digest);
  if (!inner.ValidateMD5Hash(digest, layout::kDigestSize)) {
    errorMessage = "Header MD5 check failed";
    return false;
  }

  InnerFileRecord record;
  record.payloadOffset = static_cast<std::uint32_t>(position + kHeaderSize);
  record.size = inner.FileSize();
  std::memcpy(record.digest, inner.contentDigest.data(), sizeof record.digest);
  AddRecord(record);
  if (observer != nullptr) {
    observer->InnerFileVerified(static_cast<std::uint32_t>(index),
                                record.payloadOffset, inner);
  }
  return true;
}

bool UpgradeFile::ReadInnerHeader(int fd, unsigned char* buffer,
                                  InnerFileInformation* inner, Md5State* state,
                                  std::uint64_t* total) {
  constexpr std::uint64_t kLastOffset = 0xFFFFFFFFu;
  const std::uint64_t position = *total;
  std::size_t got = 0;
  const bool read_ok = ReadFully(fd, buffer, kHeaderSize, &got);
  *total += got;
  Progress("Read %zu bytes: Total %llu\n", got,
           static_cast<unsigned long long>(*total));
  if (!read_ok || got < kHeaderSize) {
    errorMessage = "Unable to read inner file header";
    return false;
  }
  if (byteSink != nullptr) byteSink->Feed(buffer, kHeaderSize);
  md5_append(state, buffer, static_cast<int>(layout::kDigestedPrefix));
  if (!inner->ParseHeader(buffer, kHeaderSize)) {
    errorMessage = "Unable to parse inner header";
    return false;
  }
  if (position + kHeaderSize + inner->FileSize() > kLastOffset) {
    errorMessage = "Unable to read inner file header";
    return false;
  }
  Progress("Bytes to read %u\n", inner->FileSize());
  return true;
}

bool UpgradeFile::ReadPayload(int fd, unsigned char* buffer, std::uint32_t size,
                              Md5State* state, int out,
                              const std::string* destination,
                              std::uint64_t* total) {
  std::uint32_t chunk = kFirstChunk;
  for (std::uint32_t remaining = size; remaining > 0;) {
    const std::uint32_t want = std::min(remaining, chunk);
    std::size_t got = 0;
    if (!ReadFully(fd, buffer, want, &got) || got < want) {
      errorMessage = "Unable to read bytes";
      return false;
    }
    if (byteSink != nullptr) byteSink->Feed(buffer, want);
    md5_append(state, buffer, static_cast<int>(want));
    if (out >= 0 && !WriteAll(out, buffer, want)) {
      errorMessage =
          SysError("Couldn't write extraction file " + *destination, errno);
      extractionFailed = true;
      return false;
    }
    remaining -= want;
    *total += want;
    chunk = kChunkSize;
  }
  return true;
}

// What follows is read from this same descriptor, so that the trailer
// checked belongs to the bytes just digested.
bool UpgradeFile::EndParse(int fd, unsigned char* buffer, std::uint64_t total) {
  if (byteSink != nullptr) {
    std::size_t got = 0;
    if (!ReadFully(fd, buffer, layout::kTrailerSize, &got)) {
      errorMessage = "Unable to read bytes";
      return false;
    }
    byteSink->FeedFollowing(buffer, got);
  }
  signedSize = static_cast<std::uint32_t>(total);
  valid = true;
  NoteMissingExtractions();
  return true;
}

void UpgradeFile::ExtractWhileParsing(unsigned int index,
                                      const std::string& destination) {
  extractions.push_back({index, destination});
}

const std::string* UpgradeFile::DestinationOf(std::uint64_t index) const {
  for (const Extraction& extraction : extractions) {
    if (extraction.index == index) return &extraction.destination;
  }
  return nullptr;
}

// An inner file asked for that the container lacks is a failure the parse
// itself found: it is told where the parse ends, as ExtractFile tells it of
// an index beyond the records, and the query only reports it.
void UpgradeFile::NoteMissingExtractions() {
  extractedAll = true;
  for (const Extraction& extraction : extractions) {
    if (extraction.index >= recordCount) {
      extractedAll = false;
      errorMessage = "Invalid offset";
      return;
    }
  }
}

bool UpgradeFile::ExtractFile(unsigned int index,
                              const std::string& destination) {
  destinationWritten = false;
  if (index >= recordCount) {
    errorMessage = "Invalid offset";
    return false;
  }
  const InnerFileRecord& record = Record(index);
  struct stat containerStatus;
  int reason = 0;
  ScopedFd container(OpenContainer(path, &containerStatus, &reason));
  if (!container.valid()) {
    errorMessage = SysError("Couldn't open upgrade file " + path, reason);
    return false;
  }
  if (lseek(container.get(), static_cast<off_t>(record.payloadOffset),
            SEEK_SET) < 0) {
    errorMessage = SysError("Unable to find internal file in " + path, errno);
    return false;
  }
  unsigned char buffer[kChunkSize];
  ScopedFd out(OpenDestination(destination, containerStatus, &reason));
  if (!out.valid()) {
    errorMessage =
        SysError("Couldn't open extraction file " + destination, reason);
    return false;
  }

  destinationWritten = true;

  std::uint32_t remaining = record.size;
  Progress("Bytes to extract %u\n", remaining);
  // The parse's chunks, though no digest is made here: the reads of an
  // extraction stay the ones the device has always made.
  std::uint32_t chunk = kFirstChunk;
  while (remaining > 0) {
    const std::uint32_t want = std::min(remaining, chunk);
    std::size_t got = 0;
    const bool read_ok = ReadFully(container.get(), buffer, want, &got);
    if (got > 0 && !WriteAll(out.get(), buffer, got)) {
      errorMessage =
          SysError("Couldn't write extraction file " + destination, errno);
      return false;
    }
    if (!read_ok || got < want) {
      errorMessage = "Error reading internal file to extract";
      return false;
    }
    remaining -= want;
    chunk = kChunkSize;
  }
  return true;
}

}  // namespace upgradeFile
}  // namespace vemo
