// Ed25519 keys of signed containers and what is derived from them.
//
// A public key file holds one key per line, "ed25519 " and 64 lowercase hex
// digits, optionally followed by a space and a comment; blank lines and
// lines starting with '#' are skipped. A secret key file holds one line,
// "ed25519-secret " and 128 hex digits (the seed, then the public key).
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
std::string HexText(const unsigned char* data, std::size_t size);

// The Ed25519 signature of digest; secret holds the public key in its
// second half.
Signature SignDigest(const SecretKey& secret, const Digest256& digest);
bool VerifyDigest(const PublicKey& key, const Digest256& digest,
                  const Signature& signature);

// Parses the text of a public key file. False, with *error naming the line,
// on a malformed line or a text without any key.
bool ParsePublicKeys(const std::string& text, std::vector<PublicKey>* keys,
                     std::string* error);
std::string PublicKeyLine(const PublicKey& key);

// Parses and formats the text of a secret key file.
bool ParseSecretKey(const std::string& text, SecretKey* key);
std::string SecretKeyLine(const SecretKey& key);

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_SIGNINGKEYS_H_
