// Bytes shown as lower-case hexadecimal, two digits per byte, the high
// digit first: key ids and keys, digests, the tools' escapes.
#ifndef VEMO_UPGRADEFILE_HEX_H_
#define VEMO_UPGRADEFILE_HEX_H_

#include <cstddef>
#include <string>

namespace vemo {
namespace upgradeFile {

// Writes the 2 * size digits of `size` bytes at `data` to `out`, with no
// terminator, for a caller that keeps the text in a buffer of its own.
void WriteHex(const unsigned char* data, std::size_t size, char* out);

// The 2 * size digits of `size` bytes at `data`.
std::string Hex(const unsigned char* data, std::size_t size);

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_HEX_H_
