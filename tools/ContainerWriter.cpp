#include "tools/ContainerWriter.h"

#include <fcntl.h>
#include <sodium/utils.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "tools/ReplaceFile.h"
#include "upgradeFile/ByteSink.h"
#include "upgradeFile/ContainerDigest.h"
#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/Md5.h"
#include "upgradeFile/SignatureTrailer.h"
#include "upgradeFile/UpgradeFile.h"

namespace vemo {
namespace tools {

namespace layout = vemo::upgradeFile::layout;
using vemo::base::ScopedFd;
using vemo::base::SysError;
using vemo::upgradeFile::Md5State;

namespace {

// Inputs are copied in large reads; the reader's 1 KiB chunks are a device
// constraint, not a format one.
constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

bool CheckText(const std::string& name, const std::string& value,
               std::size_t width, std::string* error) {
  if (value.size() <= width) return true;
  *error = name + " is " + std::to_string(value.size()) +
           " bytes long, longer than its " + std::to_string(width) +
           "-byte field";
  return false;
}

bool WriteOut(int fd, const unsigned char* data, std::size_t size,
              const std::string& path, std::string* error) {
  if (base::WriteAll(fd, data, size)) return true;
  *error = SysError("Couldn't write " + path);
  return false;
}

using Advance = std::function<void(std::uint64_t)>;

// Counts the bytes a reader reads for the writer's progress, handing them
// on to the sink it wraps, when there is one.
class CountingSink : public upgradeFile::ByteSink {
 public:
  CountingSink(upgradeFile::ByteSink* inner, const Advance& advanced)
      : inner_(inner), advanced_(advanced) {}
  void Feed(const unsigned char* data, std::size_t size) override {
    if (inner_ != nullptr) inner_->Feed(data, size);
    advanced_(size);
  }
  void FeedFollowing(const unsigned char* data, std::size_t size) override {
    if (inner_ != nullptr) inner_->FeedFollowing(data, size);
  }

 private:
  upgradeFile::ByteSink* inner_;
  const Advance& advanced_;
};

std::string Changed(const std::string& path) {
  return "Input " + path + " changed while the container was being written";
}

// Streams the inner file of `input` through MD5: the first 112 bytes of
// `innerHeader`, then exactly `size` bytes of the input, which must still be a
// regular file of that size. With `outFd` >= 0 the payload is also appended
// to the output. The same routine serves both passes so that they read the
// input identically.
bool StreamInput(const std::string& path, std::uint32_t size,
                 const unsigned char* innerHeader, int outFd,
                 const std::string& outPath, std::vector<unsigned char>* buffer,
                 const Advance& advanced,
                 unsigned char digest[layout::kDigestSize],
                 std::string* error) {
  // Without blocking: an input swapped for a FIFO since it was planned
  // must not hold pack; it is refused below as not a regular file.
  ScopedFd in(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) {
    *error = SysError("Couldn't open input " + path);
    return false;
  }
  struct stat st;
  if (::fstat(in.get(), &st) != 0) {
    *error = SysError("Couldn't stat input " + path);
    return false;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) {
    *error = Changed(path);
    return false;
  }

  Md5State state;
  md5_init(&state);
  md5_append(&state, innerHeader, static_cast<int>(layout::kDigestedPrefix));
  std::uint32_t remaining = size;
  while (remaining > 0) {
    std::size_t want = std::min<std::size_t>(remaining, buffer->size());
    ssize_t n = ::read(in.get(), buffer->data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = SysError("Couldn't read input " + path);
      return false;
    }
    if (n == 0) {  // shrank after the fstat above
      *error = Changed(path);
      return false;
    }
    md5_append(&state, buffer->data(), static_cast<int>(n));
    if (outFd >= 0 && !WriteOut(outFd, buffer->data(),
                                static_cast<std::size_t>(n), outPath, error)) {
      return false;
    }
    remaining -= static_cast<std::uint32_t>(n);
    advanced(static_cast<std::uint64_t>(n));
  }
  // A file that grew would put bytes into the container the digest missed.
  unsigned char extra;
  ssize_t n;
  do {
    n = ::read(in.get(), &extra, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *error = SysError("Couldn't read input " + path);
    return false;
  }
  if (n > 0) {
    *error = Changed(path);
    return false;
  }
  md5_finish(&state, digest);
  return true;
}

using Header = ContainerWriter::Header;
using Input = ContainerWriter::Input;

struct Planned {
  std::uint32_t size = 0;
  unsigned char header[layout::kHeaderSize];
};

bool CheckHeaderTexts(const Header& header, std::string* error) {
  return CheckText("text32", header.text32, layout::kText32Size, error) &&
         CheckText("text16", header.text16, layout::kText16Size, error) &&
         CheckText("text8a", header.text8a, layout::kText8Size, error) &&
         CheckText("text8b", header.text8b, layout::kText8Size, error) &&
         CheckText("text8c", header.text8c, layout::kText8Size, error);
}

// Sizes come from stat before any input is read, so that a set of inputs
// too large for the format is refused at once, not after digesting
// gigabytes.
bool PlanInputs(const std::vector<Input>& inputs, std::vector<Planned>* planned,
                std::uint64_t* total, std::string* error) {
  planned->assign(inputs.size(), Planned());
  *total = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Input& input = inputs[i];
    if (!CheckText(input.path + ": text32", input.text32,
                   layout::kInnerText32Size, error)) {
      return false;
    }
    struct stat st;
    if (::stat(input.path.c_str(), &st) != 0) {
      *error = SysError("Couldn't stat input " + input.path);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      *error = "Input " + input.path + " is not a regular file";
      return false;
    }
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMax32) {
      *error = "Input " + input.path + " is " + std::to_string(size) +
               " bytes; an inner file holds at most " + std::to_string(kMax32);
      return false;
    }
    // The reader keeps offsets in 32 bits and refuses an inner file that
    // would run past the last of them, its payload's start and its end alike;
    // a container it refuses is not written. This also bounds the total.
    const std::uint64_t end =
        (i + 2) * std::uint64_t{layout::kHeaderSize} + *total + size;
    if (end > kMax32) {
      *error = "Input " + input.path + " would take the container to " +
               std::to_string(end) + " bytes, past the reader's 32-bit " +
               "offsets (a container holds at most " + std::to_string(kMax32) +
               " bytes)";
      return false;
    }
    *total += size;
    (*planned)[i].size = static_cast<std::uint32_t>(size);
  }
  // The reader stops at the first inner file where the payload sizes reach
  // the total, so empty files at the end would be silently lost.
  if (inputs.size() > 1 && planned->back().size == 0) {
    *error = "Input " + inputs.back().path +
             " is empty and last: the reader stops at the inner file that "
             "completes the payload total and would never see it";
    return false;
  }
  return true;
}

// Pass 1: every inner header, its digest included.
bool DigestInputs(const std::vector<Input>& inputs, const std::string& out,
                  std::vector<Planned>* planned,
                  std::vector<unsigned char>* buffer, const Advance& advanced,
                  std::string* error) {
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    unsigned char* innerHeader = (*planned)[i].header;
    upgradeFile::EncodeInnerHeader(inputs[i], (*planned)[i].size, innerHeader);
    if (!StreamInput(inputs[i].path, (*planned)[i].size, innerHeader, -1, out,
                     buffer, advanced,
                     innerHeader + layout::kContentDigestOffset, error)) {
      return false;
    }
  }
  return true;
}

// Pass 2: the whole container into the open file `fd` at `path`, each input
// digested again as it is copied and refused if it changed since pass 1.
bool WriteContainer(int fd, const std::string& path, const Header& header,
                    std::uint64_t total, const std::vector<Input>& inputs,
                    const std::vector<Planned>& planned,
                    std::vector<unsigned char>* buffer, const Advance& advanced,
                    std::string* error) {
  unsigned char containerHeader[layout::kHeaderSize];
  upgradeFile::EncodeContainerHeader(header, static_cast<std::uint32_t>(total),
                                     containerHeader);
  if (!WriteOut(fd, containerHeader, layout::kHeaderSize, path, error)) {
    return false;
  }
  advanced(layout::kHeaderSize);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const unsigned char* innerHeader = planned[i].header;
    if (!WriteOut(fd, innerHeader, layout::kHeaderSize, path, error)) {
      return false;
    }
    advanced(layout::kHeaderSize);
    unsigned char digest[layout::kDigestSize];
    if (!StreamInput(inputs[i].path, planned[i].size, innerHeader, fd, path,
                     buffer, advanced, digest, error)) {
      return false;
    }
    if (std::memcmp(digest, innerHeader + layout::kContentDigestOffset,
                    layout::kDigestSize) != 0) {
      *error = Changed(inputs[i].path);
      return false;
    }
  }
  return true;
}

// The signer of a key held here; it refers to `key`, which must outlive it.
ContainerWriter::Signer KeySigner(const upgradeFile::SecretKey& key) {
  ContainerWriter::Signer signer;
  upgradeFile::PublicKey publicKey;
  std::memcpy(publicKey.data(), key.data() + 32, publicKey.size());
  signer.keyId = upgradeFile::KeyIdOf(publicKey);
  signer.sign = [&key](const ContainerWriter::Message& message,
                       upgradeFile::Signature* signature, std::string*) {
    *signature = upgradeFile::SignMessage(key, message.data(), message.size());
    return true;
  };
  return signer;
}

// A trailer's fields but its signature.
upgradeFile::SignatureTrailer UnsignedTrailer(
    std::uint32_t signedSize, const upgradeFile::KeyId& keyId,
    const ContainerWriter::Release& release) {
  upgradeFile::SignatureTrailer trailer;
  trailer.signedSize = signedSize;
  trailer.keyId = keyId;
  trailer.securityVersion = release.securityVersion;
  trailer.product = release.product;
  return trailer;
}

}  // namespace

bool ContainerWriter::Fail(const std::string& message) {
  errorMessage = message;
  return false;
}

void ContainerWriter::StartProgress(std::uint64_t size, std::uint64_t work) {
  progressSize = size;
  progressDone = 0;
  progressWork = work;
  if (progress) progress(progressSize, progressDone, progressWork);
}

void ContainerWriter::Advanced(std::uint64_t bytes) {
  progressDone += bytes;
  if (progress) progress(progressSize, progressDone, progressWork);
}

ContainerWriter::~ContainerWriter() {
  sodium_memzero(signingKey.data(), signingKey.size());
}

void ContainerWriter::SetSigningKey(const upgradeFile::SecretKey& key,
                                    const Release& release) {
  signingKey = key;
  signingRelease = release;
  signing = true;
}

bool ContainerWriter::Write(const std::string& out, const Header& header,
                            const std::vector<Input>& inputs) {
  std::string error;
  if (!CheckHeaderTexts(header, &error)) return Fail(error);
  if (inputs.empty()) {
    return Fail("No input files: a container holds at least one inner file");
  }
  if (out.empty()) return Fail("No output file named");
  std::vector<Planned> planned;
  std::uint64_t total = 0;
  if (!PlanInputs(inputs, &planned, &total, &error)) return Fail(error);
  // The work is both passes over the inputs and, when signing, the reading
  // back of the whole written container.
  const std::uint64_t written =
      (inputs.size() + 1) * std::uint64_t{layout::kHeaderSize} + total;
  StartProgress(written + (signing ? layout::kTrailerSize : 0),
                total + written + (signing ? written : 0));
  const Advance advanced = [this](std::uint64_t bytes) { Advanced(bytes); };
  std::vector<unsigned char> buffer(kBufferSize);
  if (!DigestInputs(inputs, out, &planned, &buffer, advanced, &error)) {
    return Fail(error);
  }

  if (betweenPassesHook) betweenPassesHook();

  const mode_t mask = ::umask(0);
  ::umask(mask);
  const Signer signer = KeySigner(signingKey);
  return Commit(out, 0666 & ~mask, nullptr, signing ? &signer : nullptr,
                signingRelease,
                [&](int fd, const std::string& tempPath, std::string* failure) {
                  return WriteContainer(fd, tempPath, header, total, inputs,
                                        planned, &buffer, advanced, failure);
                });
}

// Opening must not block: a FIFO or a device in the container's place is
// refused.
bool ContainerWriter::OpenToSign(const std::string& path, ScopedFd* fd,
                                 struct stat* st) {
  fd->reset(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd->valid()) {
    if (errno == ELOOP) {
      return Fail(path + " is a symbolic link; sign the file it points to");
    }
    return Fail(SysError("Couldn't open " + path));
  }
  if (::fstat(fd->get(), st) != 0) {
    return Fail(SysError("Couldn't stat " + path));
  }
  if (!S_ISREG(st->st_mode)) return Fail(path + " is not a regular file");
  return true;
}

bool ContainerWriter::SignedMessage(const std::string& path,
                                    const upgradeFile::KeyId& keyId,
                                    const Release& release, Message* message) {
  ScopedFd in;
  struct stat st;
  if (!OpenToSign(path, &in, &st)) return false;
  const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
  StartProgress(fileSize, fileSize);
  const Advance advanced = [this](std::uint64_t bytes) { Advanced(bytes); };
  upgradeFile::ContainerDigest digest;
  CountingSink counted(&digest, advanced);
  upgradeFile::UpgradeFile reader;
  reader.SetByteSink(&counted);
  reader.SetProgressSink(upgradeFile::NoProgress);
  if (!reader.ParseDescriptor(in.get())) {
    return Fail(path + " does not verify: " + reader.ErrorMessage());
  }
  UnsignedTrailer(reader.SignedSize(), keyId, release)
      .SignedMessage(digest.Finish(), message->data());
  return true;
}

bool ContainerWriter::Sign(const std::string& path,
                           const upgradeFile::SecretKey& key,
                           const Release& release) {
  return Sign(path, KeySigner(key), release);
}

bool ContainerWriter::Sign(const std::string& path, const Signer& signer,
                           const Release& release) {
  // One descriptor serves the check and the copy, so what is copied is the
  // file that was checked, whatever happens to the path meanwhile.
  ScopedFd in;
  struct stat st;
  if (!OpenToSign(path, &in, &st)) return false;
  // Three passes over the signed bytes: the check, the copy, the reading
  // back for the new trailer. Until the check has found where those bytes
  // end, the file's size stands in for it.
  const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
  StartProgress(fileSize, 3 * fileSize);
  const Advance advanced = [this](std::uint64_t bytes) { Advanced(bytes); };
  CountingSink counted(nullptr, advanced);
  upgradeFile::UpgradeFile reader;
  reader.SetByteSink(&counted);
  reader.SetProgressSink(upgradeFile::NoProgress);
  if (!reader.ParseDescriptor(in.get())) {
    return Fail(path + " does not verify: " + reader.ErrorMessage());
  }
  const std::uint32_t size = reader.SignedSize();
  progressWork = progressDone + 2 * std::uint64_t{size};
  return Commit(
      path, st.st_mode & 07777, ::geteuid() == 0 ? &st : nullptr, &signer,
      release, [&](int fd, const std::string& tempPath, std::string* failure) {
        std::vector<unsigned char> buffer(kBufferSize);
        off_t at = 0;
        for (std::uint32_t left = size; left > 0;) {
          const std::size_t want = std::min<std::size_t>(left, buffer.size());
          const ssize_t got = ::pread(in.get(), buffer.data(), want, at);
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) {
            *failure = SysError("Couldn't read " + path);
            return false;
          }
          if (got == 0) {
            *failure = "Couldn't read " + path + ": it changed while signing";
            return false;
          }
          const std::size_t n = static_cast<std::size_t>(got);
          if (!WriteOut(fd, buffer.data(), n, tempPath, failure)) return false;
          left -= static_cast<std::uint32_t>(n);
          at += got;
          Advanced(n);
        }
        return true;
      });
}

// The trailer goes right after the last inner file of what was written, and
// its digest is that of the written file as the reader reads it back
// through this descriptor, never through a path that another process could
// have pointed elsewhere, so what is signed is exactly what was written.
bool ContainerWriter::AppendTrailer(int fd, const std::string& tempPath,
                                    const Signer& signer,
                                    const Release& release,
                                    std::string* error) {
  upgradeFile::UpgradeFile reader;
  upgradeFile::ContainerDigest digest;
  const Advance advanced = [this](std::uint64_t bytes) { Advanced(bytes); };
  CountingSink counted(&digest, advanced);
  reader.SetByteSink(&counted);
  reader.SetProgressSink(upgradeFile::NoProgress);
  if (!reader.ParseDescriptor(fd)) {
    *error = "The written container does not verify: " + reader.ErrorMessage();
    return false;
  }
  upgradeFile::SignatureTrailer trailer =
      UnsignedTrailer(reader.SignedSize(), signer.keyId, release);
  Message message;
  trailer.SignedMessage(digest.Finish(), message.data());
  if (!signer.sign(message, &trailer.signature, error)) return false;
  unsigned char bytes[upgradeFile::SignatureTrailer::kSize];
  trailer.Encode(bytes);
  if (::lseek(fd, static_cast<off_t>(trailer.signedSize), SEEK_SET) < 0) {
    *error = SysError("Couldn't seek in " + tempPath);
    return false;
  }
  return WriteOut(fd, bytes, sizeof bytes, tempPath, error);
}

bool ContainerWriter::Commit(const std::string& out, mode_t mode,
                             const struct stat* owner, const Signer* signer,
                             const Release& release, const FillFile& fill) {
  std::string error;
  const FillFile fillAndSign = [&](int fd, const std::string& label,
                                   std::string* why) {
    return fill(fd, label, why) &&
           (signer == nullptr ||
            AppendTrailer(fd, label, *signer, release, why));
  };
  if (!ReplaceFile(out, mode, owner, fillAndSign, &error)) return Fail(error);
  return true;
}

}  // namespace tools
}  // namespace vemo
