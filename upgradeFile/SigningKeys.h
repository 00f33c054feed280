// Ed25519 keys of signed containers and what is derived from them.
//
// A public key file holds one key per line, "ed25519 " and 64 lowercase hex
// digits, optionally followed by a space and a comment; blank lines and
// lines starting with '#' are skipped. Lines end in LF or CRLF, and every
// other byte is printable ASCII or a tab: a byte-order mark, a NUL or a
// non-ASCII comment makes its line refused, by number and without its text.
// cmake/TrustedKeys.cmake keeps the same rule. A secret key file holds one
// line, "ed25519-secret ", 128 hex digits (the seed, then the public key)
// and a newline.
//
// A key is named by its id: the first 8 bytes of the SHA-256 of the public
// key, shown as 16 hex digits.
#ifndef VEMO_UPGRADEFILE_SIGNINGKEYS_H_
#define VEMO_UPGRADEFILE_SIGNINGKEYS_H_

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace vemo {
namespace upgradeFile {

using PublicKey = std::array<unsigned char, 32>;
using SecretKey = std::array<unsigned char, 64>;
using KeyId = std::array<unsigned char, 8>;
using Digest256 = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

KeyId KeyIdOf(const PublicKey& key);

// The Ed25519 signature of a message; secret holds the public key in its
// second half.
Signature SignMessage(const SecretKey& secret, const unsigned char* message,
                      std::size_t size);
bool VerifyMessage(const PublicKey& key, const unsigned char* message,
                   std::size_t size, const Signature& signature);

// Parses the text of the public key file `name`. False, with *error naming
// the file and the line and *keys empty, on a refused line or a text
// without any key; a secret key line is refused as such.
bool ParsePublicKeys(const std::string& text, const std::string& name,
                     std::vector<PublicKey>* keys, std::string* error);
std::string PublicKeyLine(const PublicKey& key);

// Parses and formats the text of a secret key file. ParseSecretKey leaves
// *key untouched on failure; both clear every copy of the secret they make
// but the one they hand back.
bool ParseSecretKey(const std::string& text, SecretKey* key);
std::string SecretKeyLine(const SecretKey& key);

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_SIGNINGKEYS_H_
