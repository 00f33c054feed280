// Writes one JSON text, compact, for the tools' --json output. Commas and
// quoting are the writer's; the caller says what comes in which order.
// Strings are byte strings. Valid UTF-8 is written as such ("café" stays
// "café"); control characters (below 0x20, and 0x7F) are \u00HH; '"' and
// '\\' are escaped. A byte that is not part of valid UTF-8 (a stray
// continuation byte, a cut or overlong sequence, a surrogate, a code point
// above U+10FFFF) is written as the four characters \xHH, so that the
// output is always valid UTF-8. That text is not exact (a field may hold
// "\x41" itself): Text() writes an exact hex form beside the field.
//
//   std::string text;
//   JsonWriter json(&text);
//   json.BeginObject().Key("valid").Bool(true).EndObject();  // {"valid":true}
#ifndef VEMO_TOOLS_JSONWRITER_H_
#define VEMO_TOOLS_JSONWRITER_H_

#include <string>
#include <type_traits>
#include <vector>

#include "base/JsonText.h"

namespace vemo {
namespace tools {

class JsonWriter {
 public:
  explicit JsonWriter(std::string* out) : out_(out) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The name of the next member of the open object.
  JsonWriter& Key(const char* key);

  JsonWriter& String(const std::string& bytes);
  // The member `key` with String(bytes), then the member `key` + "Hex"
  // with the bytes in lower-case hexadecimal.
  JsonWriter& Text(const char* key, const std::string& bytes);
  // Text(key, bytes) for a NUL-padded field, then the member `key` +
  // "Unpadded" with String of the bytes before the trailing NULs, the form
  // a script compares with the text it packed.
  JsonWriter& PaddedText(const char* key, const std::string& bytes);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  template <typename Integer>
  JsonWriter& Number(Integer value) {
    static_assert(
        std::is_integral<Integer>::value && !std::is_same<Integer, bool>::value,
        "Number takes integers; Bool takes bool");
    return Raw(std::to_string(value));
  }
  // A JSON value already written ("1.25", a whole object).
  JsonWriter& Raw(const std::string& json);

  // An array of strings.
  JsonWriter& Strings(const std::vector<std::string>& items);

 private:
  void BeforeValue();

  std::string* out_;
  bool first_ = true;      // nothing yet in the open object or array
  bool afterKey_ = false;  // a key was written; its value comes next
};

// `bytes` as a JSON string literal, the mapping JsonWriter::String uses.
using base::JsonString;

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_JSONWRITER_H_
