// A strict JSON (RFC 8259) reader that builds a small document tree from UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessivar::inventory {

enum class JsonKind { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

struct JsonMember;

// One JSON value. Only the members that belong to its kind are filled.
struct JsonValue {
  JsonKind kind = JsonKind::kNull;
  // kString: the unescaped text, always valid UTF-8. kNumber: the number exactly as written
  // (for example "-0", "3.0", "1E+2"), so that a caller decides which numbers it accepts.
  std::string text;
  std::vector<JsonValue> items;     // kArray: the elements in order
  std::vector<JsonMember> members;  // kObject: the members in order, repeated keys kept
};

struct JsonMember {
  std::string key;  // unescaped like a string value
  JsonValue value;
};

// Arrays and objects nested deeper than this are rejected, so that hostile input can never
// exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// Parses `text` as exactly one JSON value, with nothing but JSON white space (blank, tab, CR,
// LF) around it. Runs in time linear in the text.
//
// Inside strings, a byte sequence that is not valid UTF-8 becomes one U+FFFD per maximal
// invalid subpart, and so does a \u escape of a lone surrogate. Outside strings any byte the
// grammar does not allow is an error, invalid UTF-8 and a byte-order mark included.
//
// On failure the error's message reads "json: syntax error at byte offset N: <what>", N
// counting from the start of `text` plus `base_offset` (so that a caller that trimmed the text
// reports offsets into what it was given).
Result<JsonValue> ParseJson(std::string_view text, std::size_t base_offset = 0);

// A shell's JSON answer: one leading UTF-8 byte-order mark dropped, blanks trimmed from both
// ends, the rest parsed by ParseJson with offsets counted from the start of `output`.
Result<JsonValue> ParseShellJson(std::string_view output);

// The member for `key`: the last exact match, else the last one in other ASCII letter case;
// null when there is none.
const JsonValue* FindMember(const JsonValue& object, std::string_view key);

// What a null element of a list stands for where a list is read.
enum class NullElement {
  kRefused,    // nothing certain: the list fails
  kSkipped,    // nothing to list (a drive without a path)
  kEmptyText,  // an item whose text is unknown (an adapter without an instance path)
};

// A list of texts as a calculated property @(...) leaves it in a shell's JSON: null (none), one
// string, an array of strings, or Windows PowerShell 5.1's wrapped array {"value": [...],
// "Count": n}, null elements as `nulls` says. Appends the texts to `out`; anything else fails
// with "json: <field> ...".
Status ReadTextList(const JsonValue& value, std::string_view field, std::vector<std::string>* out,
                    NullElement nulls = NullElement::kRefused);

}  // namespace tessivar::inventory
