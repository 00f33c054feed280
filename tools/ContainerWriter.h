// Writes an upgrade container from files on disk, for the host tools that
// build containers. The byte layout is that of upgradeFile/ContainerLayout.h,
// so the reader the device runs accepts what this writes.
#ifndef VEMO_TOOLS_CONTAINERWRITER_H_
#define VEMO_TOOLS_CONTAINERWRITER_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/ScopedFd.h"
#include "tools/ReplaceFile.h"
#include "upgradeFile/HeaderEncoding.h"
#include "upgradeFile/SignatureTrailer.h"
#include "upgradeFile/SigningKeys.h"

namespace vemo {
namespace tools {

// Builds one container per Write call. Inputs are streamed twice (digest,
// then copy), never held in memory whole.
//
// Write returns true once OUT is complete, synced and in place. On false,
// ErrorMessage() says why, OUT is exactly as it was before the call (absent,
// or with its old contents) and no temporary file is left in its directory.
class ContainerWriter {
 public:
  // Carried fields of the container header. Texts may be shorter than their
  // field (they are NUL-padded) but not longer.
  using Header = upgradeFile::ContainerFields;

  // One inner file: its carried fields and the path of its payload.
  struct Input : upgradeFile::InnerFields {
    std::string path;
  };

  // Writes `inputs`, inner file 0 first, as the container `out`. Refuses
  // (false) a text longer than its field, no inputs, an input that is missing,
  // unreadable or not a regular file, sizes or offsets beyond 32 bits, empty
  // trailing inputs the reader would never reach, and an input that changes
  // between the two passes.
  bool Write(const std::string& out, const Header& header,
             const std::vector<Input>& inputs);

  ContainerWriter() = default;
  ContainerWriter(const ContainerWriter&) = delete;
  ContainerWriter& operator=(const ContainerWriter&) = delete;
  // Clears the copy of the signing key.
  ~ContainerWriter();

  // What a signature trailer binds a container to.
  struct Release {
    upgradeFile::ProductId product{};
    std::uint32_t securityVersion = 0;
  };

  // With a key set, Write ends the container with the signature trailer of
  // that key for `release`, computed over the container as the reader reads
  // it back through the writer's own descriptor.
  void SetSigningKey(const upgradeFile::SecretKey& key, const Release& release);

  // The message a trailer signs, and what makes its signature for the key
  // named by keyId: the secret of a key file, a signature made elsewhere and
  // checked here, or a key that never leaves its PKCS#11 token. `sign`
  // returns false with *error when it cannot or will not sign.
  using Message =
      std::array<unsigned char, upgradeFile::SignatureTrailer::kMessageSize>;
  struct Signer {
    upgradeFile::KeyId keyId{};
    std::function<bool(const Message& message,
                       upgradeFile::Signature* signature, std::string* error)>
        sign;
  };

  // Signs the valid container `path` in place with `key` for `release`: its
  // bytes up to the end of its last inner file, then a new trailer,
  // replacing any trailer or other bytes that followed. Atomic as Write is;
  // the result keeps the original's mode, and its owner when run as root.
  // The key is used for this container alone: whether and how a later
  // Write signs stays as SetSigningKey left it.
  // Refuses a container that does not verify, and a symbolic link: the
  // link would be replaced by a file, so its target is to be named.
  bool Sign(const std::string& path, const upgradeFile::SecretKey& key,
            const Release& release);
  // The same with the signature of `signer`, asked for once the new file's
  // bytes are written, over the message of those bytes as read back.
  bool Sign(const std::string& path, const Signer& signer,
            const Release& release);

  // The message a trailer of the key `keyId` for `release` signs for the
  // container `path`, which is checked as Sign checks it; nothing is
  // written. For a signature to be made elsewhere.
  bool SignedMessage(const std::string& path, const upgradeFile::KeyId& keyId,
                     const Release& release, Message* message);

  // Told as each later Write, Sign and SignedMessage advances: `done` of
  // `work` bytes read or written over all of its passes, for a container of
  // `size` bytes. For Write, `work` is exact from the first report on; for
  // Sign and SignedMessage it is an estimate from the file's size until the
  // container has verified.
  using Progress = std::function<void(std::uint64_t size, std::uint64_t done,
                                      std::uint64_t work)>;
  void SetProgress(Progress report) { progress = std::move(report); }

  // Text of the most recent failure; a success does not clear it.
  const std::string& ErrorMessage() const { return errorMessage; }

  // Called once after every input was digested and before OUT's temporary
  // file is created. Tests use it to change an input between the passes.
  void SetBetweenPassesHook(std::function<void()> hook) {
    betweenPassesHook = std::move(hook);
  }

 private:
  bool Fail(const std::string& message);
  // Starts the reports of one call; Advanced adds `bytes` to its work done.
  void StartProgress(std::uint64_t size, std::uint64_t work);
  void Advanced(std::uint64_t bytes);
  // Writes out as ReplaceFile does, fill's bytes signed by *signer for
  // `release` when signer is given.
  bool Commit(const std::string& out, mode_t mode, const struct stat* owner,
              const Signer* signer, const Release& release,
              const FillFile& fill);
  bool AppendTrailer(int fd, const std::string& tempPath, const Signer& signer,
                     const Release& release, std::string* error);
  // Opens the container `path` to sign, as Sign and SignedMessage take it.
  bool OpenToSign(const std::string& path, base::ScopedFd* fd, struct stat* st);

  upgradeFile::SecretKey signingKey{};
  Release signingRelease;
  bool signing = false;

  std::function<void()> betweenPassesHook;
  Progress progress;
  std::uint64_t progressSize = 0;
  std::uint64_t progressDone = 0;
  std::uint64_t progressWork = 0;
  std::string errorMessage;
};

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_CONTAINERWRITER_H_
