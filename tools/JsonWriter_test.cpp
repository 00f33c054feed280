#include "tools/JsonWriter.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/JsonChecks.h"

namespace vemo {
namespace tools {
namespace {

using test::Json;
using test::JsonBytes;
using test::ParseJsonObject;

// Valid UTF-8 stays as it is; control characters are \u00HH; each byte
// outside valid UTF-8 is the text \xHH, so that the output is valid UTF-8.
TEST(JsonStringTest, KeepsUtf8AndEscapesTheRest) {
  const struct {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"", "\"\""},
      {std::string("a\0", 2), "\"a\\u0000\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\t\x1f\x7f", "\"\\u0009\\u001f\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", "\"\\\\xff\""},
      {"\x80z", "\"\\\\x80z\""},                      // stray continuation
      {"a\xc3", "\"a\\\\xc3\""},                      // cut at the end
      {"\xc3z", "\"\\\\xc3z\""},                      // cut before ASCII
      {"\xc0\xaf", "\"\\\\xc0\\\\xaf\""},             // overlong '/'
      {"\xe0\x80\xaf", "\"\\\\xe0\\\\x80\\\\xaf\""},  // overlong, 3 bytes
      {"\xed\xa0\x80", "\"\\\\xed\\\\xa0\\\\x80\""},  // a surrogate
      {"\xf4\x90\x80\x80", "\"\\\\xf4\\\\x90\\\\x80\\\\x80\""},  // > U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.bytes), c.shown) << c.shown;
  }
}

// Commas go between members and items at every depth, never after a key
// or before the first of a container.
TEST(JsonWriterTest, NestedValuesParseAsWritten) {
  std::string text;
  JsonWriter json(&text);
  // One key and its value to a line.
  // clang-format off
  json.BeginObject()
      .Key("n").Number(4294967295u)
      .Key("neg").Number(-3)
      .Key("ok").Bool(false)
      .Key("none").Null()
      .Key("seconds").Raw("1.25")
      .Key("list").Strings({"a", "b"})
      .Key("empty").BeginArray().EndArray()
      .Key("rows").BeginArray()
          .BeginObject().Key("i").Number(0).EndObject()
          .BeginObject().EndObject()
      .EndArray()
      .EndObject();
  // clang-format on
  EXPECT_EQ(text,
            "{\"n\":4294967295,\"neg\":-3,\"ok\":false,\"none\":null,"
            "\"seconds\":1.25,\"list\":[\"a\",\"b\"],\"empty\":[],"
            "\"rows\":[{\"i\":0},{}]}");
  Json object;
  ASSERT_TRUE(ParseJsonObject(text, &object));
}

// Whatever the bytes, the output is JSON that a strict parser (which
// refuses invalid UTF-8) reads, and the Hex member gives every byte back.
TEST(JsonWriterTest, EveryByteComesBackFromTheHexForm) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  bytes += "caf\xc3\xa9";
  std::string text;
  JsonWriter(&text).BeginObject().Text("bytes", bytes).EndObject();
  Json object;
  ASSERT_TRUE(ParseJsonObject(text, &object));
  const std::string hex = object["bytesHex"].get<std::string>();
  ASSERT_EQ(hex.size(), 2 * bytes.size());
  std::string back;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    back.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  EXPECT_TRUE(back == bytes);
  // The text form reads back too, as long as no "\x" of its own is among
  // the bytes (there is none here: 0x5c is followed by 0x5d).
  EXPECT_TRUE(JsonBytes(object["bytes"]) == bytes);
}

// Only the trailing NULs are padding: a NUL inside the text stays.
TEST(JsonWriterTest, PaddedTextDropsTheTrailingNulsOnly) {
  const struct {
    std::string field;
    std::string unpadded;
  } cases[] = {
      {std::string("ab\0\0", 4), "ab"},
      {std::string(4, '\0'), ""},
      {"abcd", "abcd"},
      {std::string("a\0b\0", 4), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    std::string text;
    JsonWriter(&text).BeginObject().PaddedText("t", c.field).EndObject();
    Json object;
    ASSERT_TRUE(ParseJsonObject(text, &object)) << text;
    EXPECT_EQ(JsonBytes(object["t"]), c.field) << text;
    EXPECT_EQ(JsonBytes(object["tUnpadded"]), c.unpadded) << text;
    EXPECT_EQ(object.size(), 3u) << text;  // t, tHex, tUnpadded
  }
}

}  // namespace
}  // namespace tools
}  // namespace vemo
