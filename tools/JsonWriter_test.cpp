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

TEST(JsonStringTest, OutputIsPlainAsciiJson) {
  const struct {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"", "\"\""},
      {std::string("a\0", 2), "\"a\\u0000\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\t\x1f\x7f\xc3\xa9", "\"\\u0009\\u001f\\u007f\\u00c3\\u00a9\""},
      {"/path/ud.bin", "\"/path/ud.bin\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.bytes), c.shown);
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

// Every byte value survives the trip through a JSON library.
TEST(JsonWriterTest, EveryByteComesBack) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  std::string text;
  JsonWriter(&text).BeginObject().Key("bytes").String(bytes).EndObject();
  Json object;
  ASSERT_TRUE(ParseJsonObject(text, &object));
  EXPECT_TRUE(JsonBytes(object["bytes"]) == bytes);
}

}  // namespace
}  // namespace tools
}  // namespace vemo
