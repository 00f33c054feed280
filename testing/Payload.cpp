#include "testing/Payload.h"

#include <cstdint>

#include "upgradeFile/Hex.h"
#include "upgradeFile/Md5.h"

namespace vemo {
namespace test {

// A linear congruential generator's high byte: cheap, and with a period far
// beyond any payload a test writes.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

std::string Padded(const std::string& text, std::size_t width) {
  return text + std::string(width - text.size(), '\0');
}

std::string Md5Hex(const std::string& bytes) {
  upgradeFile::Md5State state;
  md5_init(&state);
  md5_append(&state, reinterpret_cast<const unsigned char*>(bytes.data()),
             static_cast<int>(bytes.size()));
  unsigned char digest[16];
  md5_finish(&state, digest);
  return upgradeFile::Hex(digest, sizeof digest);
}

}  // namespace test
}  // namespace vemo
