#include "upgradeFile/SigningKeys.h"

#include <sodium/crypto_hash_sha256.h>
#include <sodium/crypto_sign_ed25519.h>
#include <sodium/utils.h>

#include <cstring>

#include "upgradeFile/Hex.h"

namespace vemo {
namespace upgradeFile {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads exactly `size` bytes as 2 * size lowercase hex digits at text.
bool ReadHex(const std::string& text, std::size_t at, unsigned char* out,
             std::size_t size) {
  if (text.size() < at + 2 * size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    const int high = HexValue(text[at + 2 * i]);
    const int low = HexValue(text[at + 2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

constexpr char kPublicPrefix[] = "ed25519 ";
constexpr char kSecretPrefix[] = "ed25519-secret ";

}  // namespace

KeyId KeyIdOf(const PublicKey& key) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, key.data(), key.size());
  KeyId id;
  std::memcpy(id.data(), hash, id.size());
  return id;
}

Signature SignMessage(const SecretKey& secret, const unsigned char* message,
                      std::size_t size) {
  Signature signature;
  crypto_sign_ed25519_detached(signature.data(), nullptr, message, size,
                               secret.data());
  return signature;
}

bool VerifyMessage(const PublicKey& key, const unsigned char* message,
                   std::size_t size, const Signature& signature) {
  return crypto_sign_ed25519_verify_detached(signature.data(), message, size,
                                             key.data()) == 0;
}

namespace {

// A key file's byte outside a line ending: printable ASCII or a tab.
bool PlainByte(char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }

// The encodings of the eight points of small order, and of the two points
// whose x is 0 with its sign bit set. A key that is one of them verifies
// no signature at all, or every one, so a build that trusted it could
// install nothing, or anything. cmake/TrustedKeys.cmake keeps the same
// list.
const char* const kSmallOrderKeys[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000080",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};

// Whether `key` can verify signatures as a trusted key must: not of small
// order, and canonical (its y, little-endian in the low 255 bits, below
// 2^255 - 19).
bool UsableKey(const PublicKey& key) {
  const std::string hex = Hex(key.data(), key.size());
  for (const char* small : kSmallOrderKeys) {
    if (hex == small) return false;
  }
  bool allOnes = true;
  for (std::size_t i = 1; i < 31; ++i) allOnes = allOnes && key[i] == 0xff;
  return !(allOnes && (key[31] & 0x7f) == 0x7f && key[0] >= 0xed);
}

}  // namespace

bool ParsePublicKeys(const std::string& text, const std::string& name,
                     std::vector<PublicKey>* keys, std::string* error) {
  keys->clear();
  const std::size_t prefix = sizeof kPublicPrefix - 1;
  const std::size_t secretPrefix = sizeof kSecretPrefix - 1;
  std::size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    const bool ended = end != std::string::npos;
    if (!ended) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    bool plain = true;
    for (char c : line) plain = plain && PlainByte(c);
    if (plain && (line.empty() || line[0] == '#')) continue;
    // A secret key where public keys belong is named as such, and nothing
    // of it is repeated.
    if (plain && line.compare(0, secretPrefix, kSecretPrefix) == 0) {
      *error = name + " is a secret key file; give its .pub";
      keys->clear();
      return false;
    }
    PublicKey key;
    if (!plain || line.compare(0, prefix, kPublicPrefix) != 0 ||
        !ReadHex(line, prefix, key.data(), key.size()) ||
        (line.size() > prefix + 64 && line[prefix + 64] != ' ')) {
      *error =
          name + ": line " + std::to_string(number) + " is not an ed25519 key";
      keys->clear();
      return false;
    }
    if (!UsableKey(key)) {
      *error = name + ": line " + std::to_string(number) +
               " is a key of small order or not canonical, which verifies no "
               "signature";
      keys->clear();
      return false;
    }
    keys->push_back(key);
  }
  if (keys->empty()) {
    *error = name + ": no key";
    return false;
  }
  return true;
}

std::string PublicKeyLine(const PublicKey& key) {
  return kPublicPrefix + Hex(key.data(), key.size());
}

bool ParseSecretKey(const std::string& text, SecretKey* key) {
  const std::size_t prefix = sizeof kSecretPrefix - 1;
  const std::size_t size = prefix + 2 * key->size();
  SecretKey read;
  if (text.compare(0, prefix, kSecretPrefix) != 0 ||
      !ReadHex(text, prefix, read.data(), read.size()) ||
      !(text.size() == size ||
        (text.size() == size + 1 && text[size] == '\n'))) {
    sodium_memzero(read.data(), read.size());
    return false;
  }
  // The public half must belong to the seed, or every signature is bad.
  unsigned char pk[crypto_sign_ed25519_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_ed25519_SECRETKEYBYTES];
  crypto_sign_ed25519_seed_keypair(pk, sk, read.data());
  const bool same = std::memcmp(pk, read.data() + 32, sizeof pk) == 0;
  sodium_memzero(sk, sizeof sk);
  if (same) *key = read;
  sodium_memzero(read.data(), read.size());
  return same;
}

// The hex digits are written into a buffer of their final size, so that no
// growing string leaves a copy of the secret behind in freed memory.
std::string SecretKeyLine(const SecretKey& key) {
  const std::size_t prefix = sizeof kSecretPrefix - 1;
  std::string line(prefix + 2 * key.size() + 1, '\n');
  std::memcpy(&line[0], kSecretPrefix, prefix);
  WriteHex(key.data(), key.size(), &line[prefix]);
  return line;
}

}  // namespace upgradeFile
}  // namespace vemo
