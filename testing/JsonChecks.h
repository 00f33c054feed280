// JSON checks for the tools' machine-readable output: the text is parsed by
// a JSON library and the test compares fields, so it depends neither on
// spacing nor on the order of keys. Host only.
#ifndef VEMO_TESTING_JSONCHECKS_H_
#define VEMO_TESTING_JSONCHECKS_H_

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace vemo {
namespace test {

using Json = nlohmann::json;

// Succeeds when `text` is exactly one JSON object, white space around it
// allowed; *object is then that object.
::testing::AssertionResult ParseJsonObject(const std::string& text,
                                           Json* object);

// The bytes a JSON string of the tools stands for. They write every byte
// outside printable ASCII as \u00HH, which a JSON library reads as the code
// point U+00HH; this maps each such code point back to its byte. A string
// with a code point above U+00FF fails the test.
std::string JsonBytes(const Json& value);

}  // namespace test
}  // namespace vemo

#endif  // VEMO_TESTING_JSONCHECKS_H_
