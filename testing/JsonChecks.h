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

// The bytes a JSON string of the tools stands for: UTF-8 as it is, with
// each \xHH the tools write for a byte outside valid UTF-8 turned back into
// that byte. Exact for the texts the tests write (none holds "\x" itself);
// the tools' "...Hex" members are exact for every text.
std::string JsonBytes(const Json& value);

// Validates `text` against the schema `name` of the tree's schemas/ folder
// (schemas/NAME.schema.json) with the system's python3 and its jsonschema
// module, as schemas/validate does; fails with the validator's errors.
::testing::AssertionResult MatchesSchema(const std::string& name,
                                         const std::string& text);

}  // namespace test
}  // namespace vemo

#endif  // VEMO_TESTING_JSONCHECKS_H_
