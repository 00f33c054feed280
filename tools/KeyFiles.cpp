#include "tools/KeyFiles.h"

#include <fcntl.h>
#include <sodium/core.h>
#include <sodium/crypto_sign_ed25519.h>
#include <sodium/utils.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "tools/RegularFile.h"
#include "upgradeFile/Hex.h"

namespace vemo {
namespace tools {

namespace {

using base::ScopedFd;
using base::SysError;

// Key files are small; anything larger is not one.
constexpr std::size_t kMaxKeyFile = 64 * 1024;

// The buffer may have held a secret key: it is cleared before it goes out
// of scope, and *text is made at its final size, once.
bool ReadSmallFile(int fd, const std::string& path, std::string* text,
                   std::string* error) {
  char buffer[kMaxKeyFile + 1];
  std::size_t got = 0;
  bool ok = base::ReadFully(fd, buffer, sizeof buffer, &got);
  if (!ok) {
    *error = SysError("Couldn't read " + path);
  } else if (got > kMaxKeyFile) {
    *error = path + " is too large for a key file";
    ok = false;
  } else {
    text->assign(buffer, got);
  }
  sodium_memzero(buffer, sizeof buffer);
  return ok;
}

// A regular file at `path`, whole, into *text, as ReadSmallFile reads it.
bool ReadSmallRegularFile(const std::string& path, std::string* text,
                          std::string* error) {
  ScopedFd fd;
  struct stat st;
  return OpenRegular(path, 0, &fd, &st, error) &&
         ReadSmallFile(fd.get(), path, text, error);
}

void ClearText(std::string* text) {
  if (!text->empty()) sodium_memzero(&(*text)[0], text->size());
}

// A core dump of a command that holds a secret key would hold the key.
void NoCoreDumps() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

// Creates path exclusively with mode and writes text to it; removes it again
// when the write fails.
bool CreateWith(const std::string& path, mode_t mode, const std::string& text,
                std::string* error) {
  ScopedFd fd(::open(path.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     mode));
  if (!fd.valid()) {
    *error = SysError("Couldn't create " + path);
    return false;
  }
  // The umask may only take permissions away; the mode is set exactly so
  // that a secret key is never left open to others.
  if (::fchmod(fd.get(), mode) != 0 ||
      !base::WriteAll(fd.get(), text.data(), text.size()) ||
      ::fsync(fd.get()) != 0) {
    *error = SysError("Couldn't write " + path);
    fd.reset();
    ::unlink(path.c_str());
    return false;
  }
  if (::close(fd.release()) != 0) {
    *error = SysError("Couldn't close " + path);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool WriteKeyPair(const std::string& name, std::string* error) {
  NoCoreDumps();
  if (sodium_init() < 0) {
    *error = "The random number source could not be initialised";
    return false;
  }
  const std::string secretPath = name + ".key";
  const std::string publicPath = name + ".pub";
  struct stat st;
  if (::lstat(publicPath.c_str(), &st) == 0) {
    *error = publicPath + " exists; it is never replaced";
    return false;
  }
  upgradeFile::PublicKey publicKey;
  upgradeFile::SecretKey secretKey;
  crypto_sign_ed25519_keypair(publicKey.data(), secretKey.data());
  std::string secretText = upgradeFile::SecretKeyLine(secretKey);
  sodium_memzero(secretKey.data(), secretKey.size());
  const std::string publicText =
      upgradeFile::PublicKeyLine(publicKey) + " " +
      upgradeFile::Hex(upgradeFile::KeyIdOf(publicKey).data(), 8) + "\n";
  const bool written = CreateWith(secretPath, 0600, secretText, error);
  ClearText(&secretText);
  if (!written) return false;
  if (!CreateWith(publicPath, 0644, publicText, error)) {
    ::unlink(secretPath.c_str());
    return false;
  }
  return true;
}

bool ReadSecretKeyFile(const std::string& path, upgradeFile::SecretKey* key,
                       std::string* error) {
  NoCoreDumps();
  ScopedFd fd;
  struct stat st;
  if (!OpenRegular(path, O_NOFOLLOW, &fd, &st, error)) return false;
  if ((st.st_mode & 0177) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o",
                  static_cast<unsigned>(st.st_mode & 07777));
    *error = path + " has mode " + mode +
             ": a secret key must be its owner's alone (chmod 600)";
    return false;
  }
  std::string text;
  if (!ReadSmallFile(fd.get(), path, &text, error)) return false;
  const bool ok = upgradeFile::ParseSecretKey(text, key);
  ClearText(&text);
  if (!ok) {
    *error = path + " is not a secret key file";
    return false;
  }
  return true;
}

bool ReadPublicKeyFile(const std::string& path,
                       std::vector<upgradeFile::PublicKey>* keys,
                       std::string* error) {
  std::string text;
  if (!ReadSmallRegularFile(path, &text, error)) return false;
  // A secret key given by mistake must not linger either.
  const bool ok = upgradeFile::ParsePublicKeys(text, path, keys, error);
  ClearText(&text);
  return ok;
}

bool ReadSignatureFile(const std::string& path,
                       upgradeFile::Signature* signature, std::string* error) {
  std::string bytes;
  if (!ReadSmallRegularFile(path, &bytes, error)) return false;
  // Hex or base64 text, or the message given in its place, is told by its
  // length, which is all a signature's bytes can be checked for here.
  if (bytes.size() != signature->size()) {
    *error = path + " holds " + std::to_string(bytes.size()) +
             " bytes; a signature file holds the " +
             std::to_string(signature->size()) +
             " raw bytes of an Ed25519 signature";
    return false;
  }
  std::memcpy(signature->data(), bytes.data(), bytes.size());
  return true;
}

bool ReadPinFile(const std::string& path, std::string* pin,
                 std::string* error) {
  std::string text;
  if (!ReadSmallRegularFile(path, &text, error)) return false;
  std::size_t end = text.find('\n');
  if (end == std::string::npos) end = text.size();
  if (end > 0 && text[end - 1] == '\r') --end;
  pin->assign(text, 0, end);
  ClearText(&text);
  return true;
}

}  // namespace tools
}  // namespace vemo
