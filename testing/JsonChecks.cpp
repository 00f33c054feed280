/*
 * Backs the tests' checks of JSON output: text is parsed into an object, a string value's byte
 * escapes are undone, or the text goes through a file to an external schema validator. The two
 * checks return an assertion result that quotes the offending text, while JsonBytes records a
 * non-fatal failure itself and returns an empty string.
 */
#include "testing/JsonChecks.h"

#include <cctype>

#include "testing/ScratchDir.h"
#include "testing/Shell.h"
#include "testing/TestFiles.h"

namespace vemo {
namespace test {

::testing::AssertionResult ParseJsonObject(const std::string& text,
                                           Json* object) {
  // No exceptions: a text that is not JSON comes back as a discarded value.
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // On either failure below, *object keeps its old value.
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
  const std::string text = value.get<std::string>();
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape cut short at the end, such as \x4, is copied as it stands.
    if (text.compare(i, 2, "\\x") == 0 && i + 4 <= text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      bytes.push_back(
          static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      // The loop's ++i adds the fourth step: \xFF at index 0 gives one byte, and reading resumes
      // at 4.
      i += 3;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return bytes;
}

::testing::AssertionResult MatchesSchema(const std::string& name,
                                         const std::string& text) {
  ScratchDir dir;
  const std::string file = dir.File("output.json");
  WriteFile(file, text);
  // 2>&1 adds the validator's error output to what the failure message can quote.
  const std::string command = std::string(VEMO_SCHEMA_DIR) + "/validate " +
                              VEMO_SCHEMA_DIR + "/" + name + ".schema.json " +
                              file + " 2>&1";
  const ShellResult result = Shell(command);
  if (result.status != 0) {
    return ::testing::AssertionFailure()
           << "not a " << name << " output (" << result.out << "):\n"
           << text;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace test
}  // namespace vemo
