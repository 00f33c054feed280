#include "upgradeFile/Md5.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// The speed of a verify is the speed of this file: the device hashes every
// byte of every container, on a small core. Hence:
// - the four round functions are written so that as much of each step as
//   possible does not wait for the previous step's result (the serial chain
//   through b is the limit of MD5); G in particular is a sum of two disjoint
//   masks, so its half that depends on the older words c and d can be added
//   early;
// - the round constants are immediates, and each step loads its message word
//   straight from the block: a copy of the 16 words per block costs a small
//   core about a twentieth of the whole hash, and the steps load a word
//   each anyway (there are not registers enough to keep 16);
// - word loads need a word-aligned block on CPUs such as ARMv5, so whole
//   blocks are hashed straight from the caller's buffer when it is aligned
//   (the reader's is) and copied one at a time into the aligned
//   state->block when it is not; the ragged ends pass through state->block
//   too.

namespace {

using vemo::upgradeFile::Md5State;

static_assert(offsetof(Md5State, block) % 4 == 0,
              "state->block holds whole blocks for md5_process");
using u32 = std::uint32_t;

// Word i of a block at a 4-byte aligned address: one load on a
// little-endian CPU, whatever its rules for unaligned access.
inline u32 Word(const unsigned char* block, int i) {
  const unsigned char* p =
      static_cast<const unsigned char*>(__builtin_assume_aligned(block, 4)) +
      4 * i;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
#else
  return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24);
#endif
}

inline void Store32(unsigned char* p, u32 v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

template <int S>
inline u32 Rotl(u32 v) {
  return (v << S) | (v >> (32 - S));
}

// (b & c) | (~b & d), with one operation less.
template <int S>
inline u32 StepF(u32 a, u32 b, u32 c, u32 d, u32 x, u32 k) {
  a += x + k + (((c ^ d) & b) ^ d);
  return Rotl<S>(a) + b;
}

// (b & d) | (c & ~d): the two masks never overlap, so | is +.
template <int S>
inline u32 StepG(u32 a, u32 b, u32 c, u32 d, u32 x, u32 k) {
  a += x + k + (c & ~d);
  a += b & d;
  return Rotl<S>(a) + b;
}

template <int S>
inline u32 StepH(u32 a, u32 b, u32 c, u32 d, u32 x, u32 k) {
  a += x + k + (b ^ c ^ d);
  return Rotl<S>(a) + b;
}

// c ^ (b | ~d) costs ARM's A32 code three instructions, as it has no
// or-not. It equals ~(c ^ (d & ~b)), and adding ~t is subtracting t + 1:
// with the one taken off the constant, and-not (bic) leaves two. A wide
// host core pays for that form instead: ~b lengthens the serial chain
// through b by one operation, where ~d is computed beside it.
#if defined(__arm__) && !defined(__thumb2__)
constexpr bool kAndNotForm = true;
#else
constexpr bool kAndNotForm = false;
#endif

template <int S>
inline u32 StepI(u32 a, u32 b, u32 c, u32 d, u32 x, u32 k) {
  if (kAndNotForm) {
    a += x + (k - 1) - (c ^ (d & ~b));
  } else {
    a += x + k + (c ^ (b | ~d));
  }
  return Rotl<S>(a) + b;
}

}  // namespace

// Hashes `blocks` consecutive 64-byte blocks at data into chain.
static void md5_process(u32 chain[4], const unsigned char* data,
                        std::size_t blocks) {
  u32 a = chain[0];
  u32 b = chain[1];
  u32 c = chain[2];
  u32 d = chain[3];
  for (; blocks != 0; --blocks, data += 64) {
    const u32 a0 = a;
    const u32 b0 = b;
    const u32 c0 = c;
    const u32 d0 = d;

    // Round 1.
    a = StepF<7>(a, b, c, d, Word(data, 0), 0xd76aa478);
    d = StepF<12>(d, a, b, c, Word(data, 1), 0xe8c7b756);
    c = StepF<17>(c, d, a, b, Word(data, 2), 0x242070db);
    b = StepF<22>(b, c, d, a, Word(data, 3), 0xc1bdceee);
    a = StepF<7>(a, b, c, d, Word(data, 4), 0xf57c0faf);
    d = StepF<12>(d, a, b, c, Word(data, 5), 0x4787c62a);
    c = StepF<17>(c, d, a, b, Word(data, 6), 0xa8304613);
    b = StepF<22>(b, c, d, a, Word(data, 7), 0xfd469501);
    a = StepF<7>(a, b, c, d, Word(data, 8), 0x698098d8);
    d = StepF<12>(d, a, b, c, Word(data, 9), 0x8b44f7af);
    c = StepF<17>(c, d, a, b, Word(data, 10), 0xffff5bb1);
    b = StepF<22>(b, c, d, a, Word(data, 11), 0x895cd7be);
    a = StepF<7>(a, b, c, d, Word(data, 12), 0x6b901122);
    d = StepF<12>(d, a, b, c, Word(data, 13), 0xfd987193);
    c = StepF<17>(c, d, a, b, Word(data, 14), 0xa679438e);
    b = StepF<22>(b, c, d, a, Word(data, 15), 0x49b40821);
    // Round 2.
    a = StepG<5>(a, b, c, d, Word(data, 1), 0xf61e2562);
    d = StepG<9>(d, a, b, c, Word(data, 6), 0xc040b340);
    c = StepG<14>(c, d, a, b, Word(data, 11), 0x265e5a51);
    b = StepG<20>(b, c, d, a, Word(data, 0), 0xe9b6c7aa);
    a = StepG<5>(a, b, c, d, Word(data, 5), 0xd62f105d);
    d = StepG<9>(d, a, b, c, Word(data, 10), 0x02441453);
    c = StepG<14>(c, d, a, b, Word(data, 15), 0xd8a1e681);
    b = StepG<20>(b, c, d, a, Word(data, 4), 0xe7d3fbc8);
    a = StepG<5>(a, b, c, d, Word(data, 9), 0x21e1cde6);
    d = StepG<9>(d, a, b, c, Word(data, 14), 0xc33707d6);
    c = StepG<14>(c, d, a, b, Word(data, 3), 0xf4d50d87);
    b = StepG<20>(b, c, d, a, Word(data, 8), 0x455a14ed);
    a = StepG<5>(a, b, c, d, Word(data, 13), 0xa9e3e905);
    d = StepG<9>(d, a, b, c, Word(data, 2), 0xfcefa3f8);
    c = StepG<14>(c, d, a, b, Word(data, 7), 0x676f02d9);
    b = StepG<20>(b, c, d, a, Word(data, 12), 0x8d2a4c8a);
    // Round 3.
    a = StepH<4>(a, b, c, d, Word(data, 5), 0xfffa3942);
    d = StepH<11>(d, a, b, c, Word(data, 8), 0x8771f681);
    c = StepH<16>(c, d, a, b, Word(data, 11), 0x6d9d6122);
    b = StepH<23>(b, c, d, a, Word(data, 14), 0xfde5380c);
    a = StepH<4>(a, b, c, d, Word(data, 1), 0xa4beea44);
    d = StepH<11>(d, a, b, c, Word(data, 4), 0x4bdecfa9);
    c = StepH<16>(c, d, a, b, Word(data, 7), 0xf6bb4b60);
    b = StepH<23>(b, c, d, a, Word(data, 10), 0xbebfbc70);
    a = StepH<4>(a, b, c, d, Word(data, 13), 0x289b7ec6);
    d = StepH<11>(d, a, b, c, Word(data, 0), 0xeaa127fa);
    c = StepH<16>(c, d, a, b, Word(data, 3), 0xd4ef3085);
    b = StepH<23>(b, c, d, a, Word(data, 6), 0x04881d05);
    a = StepH<4>(a, b, c, d, Word(data, 9), 0xd9d4d039);
    d = StepH<11>(d, a, b, c, Word(data, 12), 0xe6db99e5);
    c = StepH<16>(c, d, a, b, Word(data, 15), 0x1fa27cf8);
    b = StepH<23>(b, c, d, a, Word(data, 2), 0xc4ac5665);
    // Round 4.
    a = StepI<6>(a, b, c, d, Word(data, 0), 0xf4292244);
    d = StepI<10>(d, a, b, c, Word(data, 7), 0x432aff97);
    c = StepI<15>(c, d, a, b, Word(data, 14), 0xab9423a7);
    b = StepI<21>(b, c, d, a, Word(data, 5), 0xfc93a039);
    a = StepI<6>(a, b, c, d, Word(data, 12), 0x655b59c3);
    d = StepI<10>(d, a, b, c, Word(data, 3), 0x8f0ccc92);
    c = StepI<15>(c, d, a, b, Word(data, 10), 0xffeff47d);
    b = StepI<21>(b, c, d, a, Word(data, 1), 0x85845dd1);
    a = StepI<6>(a, b, c, d, Word(data, 8), 0x6fa87e4f);
    d = StepI<10>(d, a, b, c, Word(data, 15), 0xfe2ce6e0);
    c = StepI<15>(c, d, a, b, Word(data, 6), 0xa3014314);
    b = StepI<21>(b, c, d, a, Word(data, 13), 0x4e0811a1);
    a = StepI<6>(a, b, c, d, Word(data, 4), 0xf7537e82);
    d = StepI<10>(d, a, b, c, Word(data, 11), 0xbd3af235);
    c = StepI<15>(c, d, a, b, Word(data, 2), 0x2ad7d2bb);
    b = StepI<21>(b, c, d, a, Word(data, 9), 0xeb86d391);

    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  chain[0] = a;
  chain[1] = b;
  chain[2] = c;
  chain[3] = d;
}

void md5_init(Md5State* state) {
  state->bitCount[0] = 0;
  state->bitCount[1] = 0;
  state->chain[0] = 0x67452301;
  state->chain[1] = 0xefcdab89;
  state->chain[2] = 0x98badcfe;
  state->chain[3] = 0x10325476;
}

void md5_append(Md5State* state, const unsigned char* data, int count) {
  if (count <= 0) return;
  std::size_t left = static_cast<std::size_t>(count);
  std::size_t used = (state->bitCount[0] >> 3) & 63;

  const u32 bits = static_cast<u32>(left) << 3;
  state->bitCount[1] += static_cast<u32>(left >> 29);
  state->bitCount[0] += bits;
  if (state->bitCount[0] < bits) ++state->bitCount[1];

  if (used != 0) {
    const std::size_t room = 64 - used;
    if (left < room) {
      std::memcpy(state->block + used, data, left);
      return;
    }
    std::memcpy(state->block + used, data, room);
    md5_process(state->chain, state->block, 1);
    data += room;
    left -= room;
  }
  if (left >= 64 && reinterpret_cast<std::uintptr_t>(data) % 4 == 0) {
    md5_process(state->chain, data, left / 64);
    data += left & ~std::size_t{63};
    left &= 63;
  }
  for (; left >= 64; data += 64, left -= 64) {
    std::memcpy(state->block, data, 64);
    md5_process(state->chain, state->block, 1);
  }
  if (left != 0) std::memcpy(state->block, data, left);
}

void md5_finish(Md5State* state, unsigned char digest[16]) {
  // The length is taken before padding, which itself counts as input.
  unsigned char length[8];
  Store32(length, state->bitCount[0]);
  Store32(length + 4, state->bitCount[1]);

  static const unsigned char kPad[64] = {0x80};
  const u32 used = (state->bitCount[0] >> 3) & 63;
  const u32 padding = (used < 56) ? 56 - used : 120 - used;
  md5_append(state, kPad, static_cast<int>(padding));
  md5_append(state, length, 8);
  for (int i = 0; i < 4; ++i) Store32(digest + 4 * i, state->chain[i]);
}
