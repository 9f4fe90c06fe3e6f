// A writer of one JSON document, two-space indented: pure text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::json {

// The JSON string literal of UTF-8 text: quotes, backslashes and control characters escaped,
// every invalid UTF-8 sequence written as U+FFFD, so the document is always valid UTF-8.
std::string JsonString(std::string_view text);

// A JSON text (as JsonWriter makes it: valid UTF-8) with every character outside ASCII written as
// a \u escape, a UTF-16 surrogate pair past U+FFFF: the same document for any JSON reader, and
// whole for one that decodes it in a code page of its own first (Windows PowerShell does so with
// a program's output, docs/automation.md). Outside strings valid JSON is ASCII already.
std::string EscapeNonAscii(std::string_view json);

// Values are written in document order; inside an object each value follows its Key. The
// calls must nest properly; Take returns the document with a closing line break.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view text);
  JsonWriter& Number(std::int64_t value);
  // A number exactly as a JSON reader gave it (a valid JSON number literal).
  JsonWriter& NumberText(std::string_view literal);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  std::string Take();

 private:
  void BeforeValue();
  void Close(char bracket);

  struct Level {
    bool empty = true;
  };
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace tessivar::json
