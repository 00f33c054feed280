// The key files of signed containers on the host: a key pair written by
// keygen, the secret key read for signing, the public keys read for
// checking, a signature made elsewhere and a token's PIN. The key formats
// are those of upgradeFile/SigningKeys.h.
//
// Every function returns false with *error on failure and closes every
// descriptor it opened on every path.
#ifndef VEMO_TOOLS_KEYFILES_H_
#define VEMO_TOOLS_KEYFILES_H_

#include <string>
#include <vector>

#include "upgradeFile/SigningKeys.h"

namespace vemo {
namespace tools {

// Writes a new key pair as NAME.key (secret, mode 0600) and NAME.pub. Never
// replaces an existing file: with either present nothing is written.
bool WriteKeyPair(const std::string& name, std::string* error);

// Reads a secret key file, refusing one that anyone but its owner may read
// or write (mode bits beyond 0600), or that is not a regular file.
bool ReadSecretKeyFile(const std::string& path, upgradeFile::SecretKey* key,
                       std::string* error);

// Reads a public key file of one or more keys.
bool ReadPublicKeyFile(const std::string& path,
                       std::vector<upgradeFile::PublicKey>* keys,
                       std::string* error);

// Reads a signature file: the 64 raw bytes of an Ed25519 signature, as a
// signing service returns them, and nothing else.
bool ReadSignatureFile(const std::string& path,
                       upgradeFile::Signature* signature, std::string* error);

// Reads the PIN of a token from the first line of a file, its line end
// left out.
bool ReadPinFile(const std::string& path, std::string* pin, std::string* error);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_KEYFILES_H_
