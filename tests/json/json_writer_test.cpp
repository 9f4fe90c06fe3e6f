// Tests of the JSON document writer: string escapes and the document's shape.
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "inventory/json_reader.h"

namespace tessivar::json {
namespace {

TEST(JsonWriterTest, StringEscapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(\\?\PCI#VEN_10DE)", R"("\\\\?\\PCI#VEN_10DE")"},
      {"a\nb\r\tc", R"("a\nb\r\tc")"},
      {std::string("nul\0bell\x07\x1f", 10), R"("nul\u0000bell\u0007\u001f")"},
      {"测试虚拟机1：已经禁用", "\"测试虚拟机1：已经禁用\""},
      // Bytes that are no UTF-8, as a shell may write them: one U+FFFD each.
      {"\xff\xfe ok \xe6\xb5", "\"\xEF\xBF\xBD\xEF\xBF\xBD ok \xEF\xBF\xBD\""},
      {"\x7f/", "\"\x7f/\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
}

TEST(JsonWriterTest, EscapeNonAsciiLeavesOnlyAscii) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"{\"name\": \"Win11-Dev\"}\n", "{\"name\": \"Win11-Dev\"}\n"},
      {"\"测试虚拟机1：已关机\"", R"("\u6d4b\u8bd5\u865a\u62df\u673a1\uff1a\u5df2\u5173\u673a")"},
      // Past U+FFFF: a surrogate pair, as JSON writes such a character.
      {"\"\xF0\x9F\x98\x80 ok\"", R"("\ud83d\ude00 ok")"},
      {"\"\xC2\x85\xEF\xBF\xBD\"", R"("\u0085\ufffd")"},
      // Escapes already in the text stay as they are.
      {R"("a\"b\\c\u0007")", R"("a\"b\\c\u0007")"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeNonAscii(c.in), c.out) << c.in;
  // A whole document: only ASCII, and a JSON reader gets the same key and text back.
  const std::string text = "QA’s 虚拟机 \xF0\x9F\x98\x80";
  JsonWriter json;
  json.BeginObject().Key("名称").String(text).EndObject();
  const std::string escaped = EscapeNonAscii(json.Take());
  EXPECT_TRUE(std::all_of(escaped.begin(), escaped.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  const Result<inventory::JsonValue> read = inventory::ParseJson(escaped);
  ASSERT_TRUE(read.ok()) << escaped;
  ASSERT_EQ(read->members.size(), 1u);
  EXPECT_EQ(read->members[0].key, "名称");
  EXPECT_EQ(read->members[0].value.text, text);
}

TEST(JsonWriterTest, DocumentShape) {
  JsonWriter json;
  json.BeginObject();
  json.Key("version").Number(1).Key("ok").Bool(false).Key("machine").Null();
  json.Key("empty").BeginArray().EndArray();
  json.Key("none").BeginObject().EndObject();
  json.Key("list")
      .BeginArray()
      .String("a")
      .BeginObject()
      .Key("n")
      .Number(-2)
      .EndObject()
      .EndArray();
  json.EndObject();
  EXPECT_EQ(json.Take(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"ok\": false,\n"
            "  \"machine\": null,\n"
            "  \"empty\": [],\n"
            "  \"none\": {},\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    {\n"
            "      \"n\": -2\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

}  // namespace
}  // namespace tessivar::json
