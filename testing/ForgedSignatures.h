// Ed25519 signatures and keys that a strict verifier refuses, each named
// by the check that refuses it, over one message under RFC 8032's TEST 1
// key. For three of them the verification equation holds, so only that
// check stands between them and acceptance; for the other three it does
// not, and they fail without it too. Test-only; libsodium's own API.
#ifndef VEMO_TESTING_FORGEDSIGNATURES_H_
#define VEMO_TESTING_FORGEDSIGNATURES_H_

#include <sodium/crypto_sign_ed25519.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace vemo {
namespace test {

struct ForgedSignature {
  const char* name;
  const char* check;  // the strict check that refuses it
  std::array<unsigned char, 32> publicKey;
  std::array<unsigned char, 64> signature;
  bool equationHolds;  // accepted by a verifier without the strict checks
};

// The message the forgeries are made for; the sixth one holds for it alone.
inline const std::string& ForgedMessage() {
  static const std::string message = "vemo";
  return message;
}

inline std::array<unsigned char, 32> Hex32(const char* hex) {
  std::array<unsigned char, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(
        std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
  }
  return bytes;
}

inline std::vector<ForgedSignature> ForgedSignatures() {
  // RFC 8032 TEST 1.
  const std::array<unsigned char, 32> seed =
      Hex32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::array<unsigned char, 32> publicKey{};
  std::array<unsigned char, 64> secretKey{};
  crypto_sign_ed25519_seed_keypair(publicKey.data(), secretKey.data(),
                                   seed.data());
  const std::string& message = ForgedMessage();
  std::array<unsigned char, 64> good{};
  crypto_sign_ed25519_detached(
      good.data(), nullptr,
      reinterpret_cast<const unsigned char*>(message.data()), message.size(),
      secretKey.data());
  // The identity point (y = 1), of order 1; the base point B; L, the group
  // order; y = p = 2^255 - 19, which no canonical encoding has.
  const std::array<unsigned char, 32> identity =
      Hex32("0100000000000000000000000000000000000000000000000000000000000000");
  const std::array<unsigned char, 32> base =
      Hex32("5866666666666666666666666666666666666666666666666666666666666666");
  const std::array<unsigned char, 32> order =
      Hex32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  const std::array<unsigned char, 32> nonCanonical =
      Hex32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  auto join = [](const std::array<unsigned char, 32>& r,
                 const std::array<unsigned char, 32>& s) {
    std::array<unsigned char, 64> signature{};
    for (std::size_t i = 0; i < 32; ++i) {
      signature[i] = r[i];
      signature[32 + i] = s[i];
    }
    return signature;
  };
  std::array<unsigned char, 32> goodR{}, goodS{};
  for (std::size_t i = 0; i < 32; ++i) {
    goodR[i] = good[i];
    goodS[i] = good[32 + i];
  }
  // S + L: the same point, since L B is the identity; it still fits in
  // 253 bits.
  std::array<unsigned char, 32> plusL{};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = goodS[i] + order[i] + carry;
    plusL[i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
  std::array<unsigned char, 32> one{};
  one[0] = 1;
  // S = h a mod L for R the identity, h = SHA-512(R || A || "vemo") mod L
  // and a the key's secret scalar: then S B = R + h A.
  const std::array<unsigned char, 32> hTimesA =
      Hex32("81233961a553afef40f581c0ffe8bbe128e04c40c0a161b98cd3666976018a02");
  return {
      {"S + L", "S below L", publicKey, join(goodR, plusL), true},
      {"small-order R", "R not of small order", publicKey,
       join(identity, goodS), false},
      {"small-order A", "A not of small order", identity, good, false},
      {"non-canonical A", "A canonical", nonCanonical, good, false},
      {"identity A, R = B, S = 1", "A not of small order", identity,
       join(base, one), true},
      {"identity R, S = h a", "R not of small order", publicKey,
       join(identity, hTimesA), true},
  };
}

}  // namespace test
}  // namespace vemo

#endif  // VEMO_TESTING_FORGEDSIGNATURES_H_
