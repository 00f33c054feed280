#include "tools/JsonWriter.h"

namespace vemo {
namespace tools {

void JsonWriter::BeforeValue() {
  if (!afterKey_ && !first_) out_->push_back(',');
  afterKey_ = false;
  first_ = false;
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_->push_back('{');
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_->push_back('}');
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_->push_back('[');
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_->push_back(']');
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::Key(const char* key) {
  BeforeValue();
  *out_ += JsonString(key);
  out_->push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(const std::string& bytes) {
  BeforeValue();
  *out_ += JsonString(bytes);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  return Raw(value ? "true" : "false");
}

JsonWriter& JsonWriter::Null() { return Raw("null"); }

JsonWriter& JsonWriter::Raw(const std::string& number) {
  BeforeValue();
  *out_ += number;
  return *this;
}

JsonWriter& JsonWriter::Strings(const std::vector<std::string>& items) {
  BeginArray();
  for (const std::string& item : items) String(item);
  return EndArray();
}

// Only '"' and '\\' need a backslash of their own; every other byte below
// 0x20 or above 0x7E is \u00HH, so no escape depends on the bytes forming
// valid UTF-8.
std::string JsonString(const std::string& bytes) {
  static const char kHexDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : bytes) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20 || b > 0x7E) {
      out += "\\u00";
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tools
}  // namespace vemo
