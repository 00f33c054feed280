/*
 * Appends compact JSON piece by piece to a string the caller passes in, without building a tree.
 * Keys and values go through BeforeValue, which decides on the comma from two flags. No stack of
 * open containers is needed, because a container just closed leaves its parent with at least one
 * item. Nesting is not checked: the caller must pair each Begin with its End.
 */
#include "tools/JsonWriter.h"

#include "tools/ToolText.h"

namespace vemo {
namespace tools {

void JsonWriter::BeforeValue() {
  // In {"a":1,"b":2} the key a finds first_ set, the value 1 finds afterKey_ set, and only b gets
  // a comma.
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

JsonWriter& JsonWriter::Raw(const std::string& json) {
  BeforeValue();
  *out_ += json;
  return *this;
}

JsonWriter& JsonWriter::Strings(const std::vector<std::string>& items) {
  BeginArray();
  for (const std::string& item : items) String(item);
  return EndArray();
}

JsonWriter& JsonWriter::Text(const char* key, const std::string& bytes) {
  Key(key).String(bytes);
  const std::string hexKey = std::string(key) + "Hex";
  return Key(hexKey.c_str())
      .String(Hex(reinterpret_cast<const unsigned char*>(bytes.data()),
                  bytes.size()));
}

JsonWriter& JsonWriter::PaddedText(const char* key, const std::string& bytes) {
  Text(key, bytes);
  // For "a\0b\0" end is 2 and three bytes are kept; for a field of NULs alone, or an empty one, it
  // is npos.
  const std::string::size_type end = bytes.find_last_not_of('\0');
  const std::string unpaddedKey = std::string(key) + "Unpadded";
  return Key(unpaddedKey.c_str())
      .String(end == std::string::npos ? std::string()
                                       : bytes.substr(0, end + 1));
}

}  // namespace tools
}  // namespace vemo
