#include "upgradeFile/Md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "upgradeFile/Hex.h"

namespace vemo {
namespace upgradeFile {
namespace {

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Digest of message fed in pieces of at most `piece` bytes (0: one call).
std::string Digest(const std::string& message, std::size_t piece = 0) {
  Md5State state;
  md5_init(&state);
  if (piece == 0) piece = message.size() + 1;
  for (std::size_t at = 0; at < message.size(); at += piece) {
    const std::size_t n = std::min(piece, message.size() - at);
    md5_append(&state, Bytes(message) + at, static_cast<int>(n));
  }
  unsigned char digest[16];
  md5_finish(&state, digest);
  return Hex(digest, sizeof digest);
}

TEST(Md5Test, Rfc1321TestSuite) {
  const struct {
    const char* message;
    const char* digest;
  } kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567"
       "8901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Digest(c.message), c.digest) << '"' << c.message << '"';
  }
}

TEST(Md5Test, OneMillionA) {
  EXPECT_EQ(Digest(std::string(1000000, 'a')),
            "7707d6ae4e027c70eea2a935c2296f21");
}

// Lengths around the block and padding boundaries, fed in pieces that land
// everywhere inside a block, must give the one-shot digest.
TEST(Md5Test, PiecesGiveTheOneShotDigest) {
  std::string message;
  for (int i = 0; i < 3000; ++i) message += static_cast<char>(i * 7 + i / 251);
  const std::size_t kLengths[] = {0, 55, 56, 63, 64, 65, 119, 120, 128, 3000};
  const std::size_t kPieces[] = {1, 63, 64, 65, 1000};
  for (std::size_t length : kLengths) {
    const std::string part = message.substr(0, length);
    const std::string expected = Digest(part);
    for (std::size_t piece : kPieces) {
      EXPECT_EQ(Digest(part, piece), expected)
          << "length " << length << " piece " << piece;
    }
  }
}

TEST(Md5Test, ZeroOrNegativeCountLeavesStateUnchanged) {
  const unsigned char data[80] = {1, 2, 3};
  for (int count : {0, -1, -64, -2147483647 - 1}) {
    Md5State state;
    md5_init(&state);
    md5_append(&state, data, 70);  // 6 bytes pending in the block
    Md5State before;
    std::memcpy(&before, &state, sizeof state);
    md5_append(&state, data, count);
    EXPECT_EQ(std::memcmp(&before, &state, sizeof state), 0) << count;
  }
}

// Whole blocks at a word-aligned address are read a word at a time, others
// through the state's own block: every address, with the state empty or
// partly filled before, and lengths around the block boundaries, gives the
// one-shot digest. Varied bytes, so that a word read from the wrong place or
// in the wrong order changes the digest.
TEST(Md5Test, AnyInputAddressGivesTheSameDigest) {
  std::string message;
  for (int i = 0; i < 1100; ++i) message += static_cast<char>(i * 37 + i / 7);
  const std::size_t kLengths[] = {63, 64, 65, 127, 128, 129, 1000, 1100};
  const std::size_t kBefore[] = {0, 1, 48};  // bytes fed first, aligned
  std::vector<unsigned char> buffer(message.size() + 8);
  for (std::size_t length : kLengths) {
    const std::string part = message.substr(0, length);
    const std::string expected = Digest(part);
    for (std::size_t before : kBefore) {
      for (std::size_t shift = 0; shift < 8; ++shift) {
        std::memcpy(buffer.data() + shift, part.data() + before,
                    length - before);
        Md5State state;
        md5_init(&state);
        md5_append(&state, Bytes(part), static_cast<int>(before));
        md5_append(&state, buffer.data() + shift,
                   static_cast<int>(length - before));
        unsigned char digest[16];
        md5_finish(&state, digest);
        EXPECT_EQ(Hex(digest, sizeof digest), expected)
            << "length " << length << " before " << before << " shift "
            << shift;
      }
    }
  }
}

}  // namespace
}  // namespace upgradeFile
}  // namespace vemo
