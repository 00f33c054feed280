// Test payloads and their digests: deterministic bytes that differ for each
// seed and from block to block, so that swapped, shifted or stale payloads
// cannot compare equal by accident, and the MD5 hex text that validators
// and tools print.
#ifndef VEMO_TESTING_PAYLOAD_H_
#define VEMO_TESTING_PAYLOAD_H_

#include <cstddef>
#include <string>

namespace vemo {
namespace test {

std::string Pattern(std::size_t size, unsigned seed = 0);

// `text` followed by NUL bytes up to `width`, as the reader returns a text
// field shorter than its field.
std::string Padded(const std::string& text, std::size_t width);

// The lower-case hex of the MD5 of `bytes`.
std::string Md5Hex(const std::string& bytes);

}  // namespace test
}  // namespace vemo

#endif  // VEMO_TESTING_PAYLOAD_H_
