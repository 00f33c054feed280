// MD5 message digest (RFC 1321), computed incrementally over a state that the
// caller keeps. The functions allocate nothing and keep no state of their own.
//
//   Md5State state;
//   md5_init(&state);
//   md5_append(&state, bytes, count);  // any number of times, any sizes
//   md5_finish(&state, digest);        // 16 bytes, RFC 1321 byte order
#ifndef VEMO_UPGRADEFILE_MD5_H_
#define VEMO_UPGRADEFILE_MD5_H_

#include <cstdint>

namespace vemo {
namespace upgradeFile {

// Running state of one digest. A plain value; place it anywhere.
struct Md5State {
  std::uint32_t bitCount[2];  // bits fed so far, low word first
  std::uint32_t chain[4];     // chaining values A, B, C, D
  unsigned char block[64];    // bytes of the block not yet complete
};

}  // namespace upgradeFile
}  // namespace vemo

// Starts a new digest in state.
void md5_init(vemo::upgradeFile::Md5State* state);

// Feeds count bytes at data (any address; a 4-byte aligned one is hashed
// without a copy). A count of zero or less leaves the state untouched.
void md5_append(vemo::upgradeFile::Md5State* state, const unsigned char* data,
                int count);

// Pads, writes the 16-byte digest to digest and leaves state spent: start a
// new digest with md5_init.
void md5_finish(vemo::upgradeFile::Md5State* state, unsigned char digest[16]);

#endif  // VEMO_UPGRADEFILE_MD5_H_
