#include "upgradeFile/SignatureCheck.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "upgradeFile/SignatureTrailer.h"

namespace vemo {
namespace upgradeFile {

bool SignatureCheck::Fail(Outcome why, const std::string& text) {
  outcome = why;
  reason = text;
  return false;
}

bool SignatureCheck::Check(const std::string& path, std::uint32_t signedSize,
                           const Digest256& digest) {
  keyId = KeyId{};
  base::ScopedFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    return Fail(Outcome::kUnreadable, base::SysError("Couldn't open " + path));
  }
  if (lseek(file.get(), static_cast<off_t>(signedSize), SEEK_SET) < 0) {
    return Fail(Outcome::kUnreadable,
                base::SysError("Couldn't seek in " + path));
  }
  unsigned char bytes[SignatureTrailer::kSize];
  std::size_t got = 0;
  if (!base::ReadFully(file.get(), bytes, sizeof bytes, &got)) {
    return Fail(Outcome::kUnreadable,
                base::SysError("Couldn't read the trailer of " + path));
  }
  if (got == 0) return Fail(Outcome::kNoTrailer, "no signature trailer");
  SignatureTrailer trailer;
  if (!trailer.Decode(bytes, got) || trailer.signedSize != signedSize) {
    return Fail(Outcome::kDamagedTrailer, "damaged signature trailer");
  }
  keyId = trailer.keyId;
  const std::string name = HexText(keyId.data(), keyId.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (KeyIdOf(keys[i]) != trailer.keyId) continue;
    if (!VerifyDigest(keys[i], digest, trailer.signature)) {
      return Fail(Outcome::kBadSignature, "bad signature by key " + name);
    }
    outcome = Outcome::kValid;
    reason.clear();
    return true;
  }
  return Fail(Outcome::kUnknownKey, "signed by unknown key " + name);
}

}  // namespace upgradeFile
}  // namespace vemo
