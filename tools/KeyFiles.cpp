#include "tools/KeyFiles.h"

#include <fcntl.h>
#include <sodium/core.h>
#include <sodium/crypto_sign_ed25519.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"

namespace vemo {
namespace tools {

namespace {

using base::ScopedFd;
using base::SysError;

// Key files are small; anything larger is not one.
constexpr std::size_t kMaxKeyFile = 64 * 1024;

bool ReadSmallFile(int fd, const std::string& path, std::string* text,
                   std::string* error) {
  char buffer[kMaxKeyFile + 1];
  std::size_t got = 0;
  if (!base::ReadFully(fd, buffer, sizeof buffer, &got)) {
    *error = SysError("Couldn't read " + path);
    return false;
  }
  if (got > kMaxKeyFile) {
    *error = path + " is too large for a key file";
    return false;
  }
  text->assign(buffer, got);
  return true;
}

// Opens path for reading without blocking, so that a FIFO or a device
// cannot hold the tool, and refuses anything but a regular file. The
// descriptor goes to *fd and its status to *st; on failure *error says why
// and *fd stays closed.
bool OpenRegular(const std::string& path, int flags, ScopedFd* fd,
                 struct stat* st, std::string* error) {
  ScopedFd opened(::open(path.c_str(),
                         O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
  if (!opened.valid() || ::fstat(opened.get(), st) != 0) {
    *error = SysError("Couldn't open " + path);
    return false;
  }
  if (!S_ISREG(st->st_mode)) {
    *error = path + " is not a regular file";
    return false;
  }
  *fd = std::move(opened);
  return true;
}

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
  const std::string secretText = upgradeFile::SecretKeyLine(secretKey) + "\n";
  const std::string publicText =
      upgradeFile::PublicKeyLine(publicKey) + " " +
      upgradeFile::HexText(upgradeFile::KeyIdOf(publicKey).data(), 8) + "\n";
  std::memset(secretKey.data(), 0, secretKey.size());
  if (!CreateWith(secretPath, 0600, secretText, error)) return false;
  if (!CreateWith(publicPath, 0644, publicText, error)) {
    ::unlink(secretPath.c_str());
    return false;
  }
  return true;
}

bool ReadSecretKeyFile(const std::string& path, upgradeFile::SecretKey* key,
                       std::string* error) {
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
  std::memset(&text[0], 0, text.size());
  if (!ok) {
    *error = path + " is not a secret key file";
    return false;
  }
  return true;
}

bool ReadPublicKeyFile(const std::string& path,
                       std::vector<upgradeFile::PublicKey>* keys,
                       std::string* error) {
  ScopedFd fd;
  struct stat st;
  if (!OpenRegular(path, 0, &fd, &st, error)) return false;
  std::string text;
  if (!ReadSmallFile(fd.get(), path, &text, error)) return false;
  std::string why;
  if (!upgradeFile::ParsePublicKeys(text, keys, &why)) {
    *error = path + ": " + why;
    return false;
  }
  return true;
}

}  // namespace tools
}  // namespace vemo
