#include "testing/JsonChecks.h"

namespace vemo {
namespace test {

::testing::AssertionResult ParseJsonObject(const std::string& text,
                                           Json* object) {
  // No exceptions: a text that is not JSON comes back as a discarded value.
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    return ::testing::AssertionFailure() << "not one JSON value:\n" << text;
  }
  if (!parsed.is_object()) {
    return ::testing::AssertionFailure() << "not a JSON object:\n" << text;
  }
  *object = std::move(parsed);
  return ::testing::AssertionSuccess();
}

std::string JsonBytes(const Json& value) {
  if (!value.is_string()) {
    ADD_FAILURE() << "not a JSON string: " << value.dump();
    return std::string();
  }
  const std::string utf8 = value.get<std::string>();
  std::string bytes;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      bytes.push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      const unsigned char next = static_cast<unsigned char>(utf8[++i]);
      bytes.push_back(static_cast<char>(((c & 0x03) << 6) | (next & 0x3F)));
    } else {
      ADD_FAILURE() << "code point above U+00FF in " << value.dump();
      return bytes;
    }
  }
  return bytes;
}

}  // namespace test
}  // namespace vemo
