// Rewrites the digests of a container image in place so that the reader gets
// past its MD5 checks. Random mutations almost never produce a matching MD5,
// so without this the fuzzers would only ever exercise the digest rejections.
#ifndef VEMO_FUZZ_DIGESTFIXUP_H_
#define VEMO_FUZZ_DIGESTFIXUP_H_

#include <cstddef>

namespace vemo {
namespace fuzz {

// Sets the container header digest of data[0..size) (when a whole header is
// there) to the MD5 of its digested prefix, whatever its identity bytes hold.
void FixContainerHeaderDigest(unsigned char* data, std::size_t size);

// Walks the inner files that follow the container header for as long as
// their identities are right and their payloads lie within size, and sets
// each content digest to the one the reader computes. When fixTotal is true,
// the container header's payload total is set to the sum of the payloads
// walked. Then fixes the container header digest. Bytes beyond size are never
// touched; an image shorter than a header is left as it is.
void FixContainerDigests(unsigned char* data, std::size_t size, bool fixTotal);

}  // namespace fuzz
}  // namespace vemo

#endif  // VEMO_FUZZ_DIGESTFIXUP_H_
