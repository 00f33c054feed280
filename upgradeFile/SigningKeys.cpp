#include "upgradeFile/SigningKeys.h"

#include <sodium/crypto_hash_sha256.h>
#include <sodium/crypto_sign_ed25519.h>

#include <cstring>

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

std::string HexText(const unsigned char* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

KeyId KeyIdOf(const PublicKey& key) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, key.data(), key.size());
  KeyId id;
  std::memcpy(id.data(), hash, id.size());
  return id;
}

Signature SignDigest(const SecretKey& secret, const Digest256& digest) {
  Signature signature;
  crypto_sign_ed25519_detached(signature.data(), nullptr, digest.data(),
                               digest.size(), secret.data());
  return signature;
}

bool VerifyDigest(const PublicKey& key, const Digest256& digest,
                  const Signature& signature) {
  return crypto_sign_ed25519_verify_detached(signature.data(), digest.data(),
                                             digest.size(), key.data()) == 0;
}

bool ParsePublicKeys(const std::string& text, std::vector<PublicKey>* keys,
                     std::string* error) {
  keys->clear();
  const std::size_t prefix = sizeof kPublicPrefix - 1;
  std::size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    PublicKey key;
    if (line.compare(0, prefix, kPublicPrefix) != 0 ||
        !ReadHex(line, prefix, key.data(), key.size()) ||
        (line.size() > prefix + 64 && line[prefix + 64] != ' ')) {
      *error = "line " + std::to_string(number) + " is not an ed25519 key";
      return false;
    }
    keys->push_back(key);
  }
  if (keys->empty()) {
    *error = "no key";
    return false;
  }
  return true;
}

std::string PublicKeyLine(const PublicKey& key) {
  return kPublicPrefix + HexText(key.data(), key.size());
}

bool ParseSecretKey(const std::string& text, SecretKey* key) {
  const std::size_t prefix = sizeof kSecretPrefix - 1;
  const std::size_t size = prefix + 2 * key->size();
  if (text.compare(0, prefix, kSecretPrefix) != 0 ||
      !ReadHex(text, prefix, key->data(), key->size()) ||
      !(text.size() == size ||
        (text.size() == size + 1 && text[size] == '\n'))) {
    return false;
  }
  // The public half must belong to the seed, or every signature is bad.
  unsigned char pk[crypto_sign_ed25519_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_ed25519_SECRETKEYBYTES];
  crypto_sign_ed25519_seed_keypair(pk, sk, key->data());
  const bool same = std::memcmp(pk, key->data() + 32, sizeof pk) == 0;
  std::memset(sk, 0, sizeof sk);
  return same;
}

std::string SecretKeyLine(const SecretKey& key) {
  return kSecretPrefix + HexText(key.data(), key.size());
}

}  // namespace upgradeFile
}  // namespace vemo
