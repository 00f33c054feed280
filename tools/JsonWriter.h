// Writes one JSON text, compact, for the tools' --json output. Commas and
// quoting are the writer's; the caller says what comes in which order.
// Strings are byte strings: every byte outside printable ASCII (and NUL)
// is written as \u00HH, so the output is plain ASCII whatever a field holds
// and a reader maps each \u00HH back to its byte.
//
//   std::string text;
//   JsonWriter json(&text);
//   json.BeginObject().Key("valid").Bool(true).EndObject();  // {"valid":true}
#ifndef VEMO_TOOLS_JSONWRITER_H_
#define VEMO_TOOLS_JSONWRITER_H_

#include <string>
#include <type_traits>
#include <vector>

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
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  template <typename Integer>
  JsonWriter& Number(Integer value) {
    static_assert(
        std::is_integral<Integer>::value && !std::is_same<Integer, bool>::value,
        "Number takes integers; Bool takes bool");
    return Raw(std::to_string(value));
  }
  // A number already written as JSON ("1.25").
  JsonWriter& Raw(const std::string& number);

  // An array of strings.
  JsonWriter& Strings(const std::vector<std::string>& items);

 private:
  void BeforeValue();

  std::string* out_;
  bool first_ = true;      // nothing yet in the open object or array
  bool afterKey_ = false;  // a key was written; its value comes next
};

// `bytes` as a JSON string literal, the mapping JsonWriter::String uses.
std::string JsonString(const std::string& bytes);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_JSONWRITER_H_
