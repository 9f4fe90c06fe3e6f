// The strict JSON reader: a recursive-descent parser with a bounded depth.
#include "inventory/json_reader.h"

#include <cstdio>

#include "base/unicode.h"

namespace tessivar::inventory {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as an error message shows it: printable ASCII quoted, anything else in hexadecimal
// (it may be half of a UTF-8 sequence, which would not print).
std::string DescribeByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b == '\'') return "'\\''";
  if (b >= 0x20 && b < 0x7F) return std::string("'") + c + "'";
  char hex[16];
  std::snprintf(hex, sizeof hex, "byte 0x%02X", static_cast<unsigned>(b));
  return hex;
}

class Parser {
 public:
  Parser(std::string_view text, std::size_t base_offset) : text_(text), base_offset_(base_offset) {}

  Result<JsonValue> Run() {
    JsonValue root;
    if (!ParseValue(&root, 0)) return MakeError();
    SkipSpace();
    if (pos_ != text_.size()) {
      Unexpected("after top-level value");
      return MakeError();
    }
    return root;
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }

  void SkipSpace() {
    while (!AtEnd()) {
      const char c = Peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Records the error at the current position; always false, so callers can return it.
  bool Fail(std::string what) {
    what_ = std::move(what);
    return false;
  }

  bool EndedEarly() { return Fail("unexpected end of JSON input"); }

  // The byte at the current position has no place here, or the text ended before it.
  bool Unexpected(std::string_view context) {
    if (AtEnd()) return EndedEarly();
    return Fail("invalid character " + DescribeByte(Peek()) + " " + std::string(context));
  }

  Error MakeError() const {
    return Error{"json: syntax error at byte offset " + std::to_string(base_offset_ + pos_) + ": " +
                 what_};
  }

  // `depth` counts the arrays and objects that enclose the value.
  bool ParseValue(JsonValue* out, std::size_t depth) {
    SkipSpace();
    if (AtEnd()) return Unexpected("looking for beginning of value");
    switch (Peek()) {
      case '{':
        return ParseObject(out, depth);
      case '[':
        return ParseArray(out, depth);
      case '"':
        out->kind = JsonKind::kString;
        return ParseString(&out->text);
      case 't':
        out->kind = JsonKind::kTrue;
        return ParseLiteral("true");
      case 'f':
        out->kind = JsonKind::kFalse;
        return ParseLiteral("false");
      case 'n':
        out->kind = JsonKind::kNull;
        return ParseLiteral("null");
      default:
        if (Peek() == '-' || IsDigit(Peek())) {
          out->kind = JsonKind::kNumber;
          return ParseNumber(&out->text);
        }
        return Unexpected("looking for beginning of value");
    }
  }

  bool EnterContainer(std::size_t depth) {
    if (depth >= kMaxJsonDepth) {
      return Fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    ++pos_;
    return true;
  }

  bool ParseObject(JsonValue* out, std::size_t depth) {
    out->kind = JsonKind::kObject;
    if (!EnterContainer(depth)) return false;
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (AtEnd() || Peek() != '"') return Unexpected("looking for beginning of object key string");
      // Filled in place: the reference stays valid because nothing else is appended to this
      // vector before the member is complete.
      JsonMember& member = out->members.emplace_back();
      if (!ParseString(&member.key)) return false;
      SkipSpace();
      if (AtEnd() || Peek() != ':') return Unexpected("after object key");
      ++pos_;
      if (!ParseValue(&member.value, depth + 1)) return false;
      SkipSpace();
      if (AtEnd()) return EndedEarly();
      if (Peek() == '}') {
        ++pos_;
        return true;
      }
      if (Peek() != ',') return Unexpected("after object key:value pair");
      ++pos_;
    }
  }

  bool ParseArray(JsonValue* out, std::size_t depth) {
    out->kind = JsonKind::kArray;
    if (!EnterContainer(depth)) return false;
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      if (!ParseValue(&out->items.emplace_back(), depth + 1)) return false;
      SkipSpace();
      if (AtEnd()) return EndedEarly();
      if (Peek() == ']') {
        ++pos_;
        return true;
      }
      if (Peek() != ',') return Unexpected("after array element");
      ++pos_;
    }
  }

  bool ParseLiteral(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (AtEnd() || Peek() != word[i]) {
        return Unexpected("in literal " + std::string(word) + " (expecting '" + word[i] + "')");
      }
    }
    return true;
  }

  // Keeps the number's own text: which numbers are acceptable is the caller's business.
  bool ParseNumber(std::string* out) {
    const std::size_t start = pos_;
    if (Peek() == '-') ++pos_;
    if (AtEnd() || !IsDigit(Peek())) return Unexpected("in numeric literal");
    if (Peek() == '0') {
      ++pos_;  // a leading zero stands alone; a digit after it ends the number here
    } else {
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (AtEnd() || !IsDigit(Peek())) return Unexpected("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (AtEnd() || !IsDigit(Peek())) return Unexpected("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    out->assign(text_.substr(start, pos_ - start));
    return true;
  }

  // Four hexadecimal digits at the current position.
  bool ParseHex4(char32_t* out) {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      const int digit = AtEnd() ? -1 : HexValue(Peek());
      if (digit < 0) return Unexpected("in \\u hexadecimal character escape");
      value = (value << 4) | static_cast<char32_t>(digit);
    }
    *out = value;
    return true;
  }

  // True when a \u escape of a low surrogate starts at the current position.
  bool LowSurrogateEscapeFollows(char32_t* low) const {
    const std::string_view rest = text_.substr(pos_);
    if (rest.size() < 6 || rest[0] != '\\' || rest[1] != 'u') return false;
    char32_t value = 0;
    for (std::size_t i = 2; i < 6; ++i) {
      const int digit = HexValue(rest[i]);
      if (digit < 0) return false;
      value = (value << 4) | static_cast<char32_t>(digit);
    }
    if (value < 0xDC00 || value > 0xDFFF) return false;
    *low = value;
    return true;
  }

  // At a backslash inside a string.
  bool ParseEscape(std::string* out) {
    ++pos_;
    if (AtEnd()) return EndedEarly();
    const char c = Peek();
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out->push_back(c);
        break;
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        ++pos_;
        char32_t cp = 0;
        if (!ParseHex4(&cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          char32_t low = 0;
          if (LowSurrogateEscapeFollows(&low)) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            pos_ += 6;
          } else {
            cp = kReplacementChar;  // a high surrogate without its pair
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = kReplacementChar;  // a low surrogate without its pair
        }
        AppendUtf8(cp, out);
        return true;
      }
      default:
        return Unexpected("in string escape code");
    }
    ++pos_;
    return true;
  }

  // At the opening quote of a string.
  bool ParseString(std::string* out) {
    ++pos_;
    while (true) {
      // Plain ASCII is copied a run at a time: most strings are nothing else.
      const std::size_t run_start = pos_;
      while (!AtEnd()) {
        const auto b = static_cast<unsigned char>(Peek());
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
        ++pos_;
      }
      out->append(text_.substr(run_start, pos_ - run_start));
      if (AtEnd()) return EndedEarly();
      const auto b = static_cast<unsigned char>(Peek());
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b == '\\') {
        if (!ParseEscape(out)) return false;
      } else if (b < 0x20) {
        return Unexpected("in string literal");
      } else {
        // Valid sequences are written back as they were; each maximal invalid subpart
        // becomes one U+FFFD.
        char32_t cp = kReplacementChar;
        pos_ += DecodeUtf8(text_.substr(pos_), &cp);
        AppendUtf8(cp, out);
      }
    }
  }

  std::string_view text_;
  std::size_t base_offset_;
  std::size_t pos_ = 0;
  std::string what_;
};

}  // namespace

Result<JsonValue> ParseJson(std::string_view text, std::size_t base_offset) {
  return Parser(text, base_offset).Run();
}

Result<JsonValue> ParseShellJson(std::string_view output) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::string_view text = output;
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  text = TrimBlanks(text);
  return ParseJson(text, static_cast<std::size_t>(text.data() - output.data()));
}

const JsonValue* FindMember(const JsonValue& object, std::string_view key) {
  const JsonValue* exact = nullptr;
  const JsonValue* folded = nullptr;
  for (const JsonMember& member : object.members) {
    if (member.key == key) {
      exact = &member.value;
    } else if (EqualsIgnoringAsciiCase(member.key, key)) {
      folded = &member.value;
    }
  }
  return exact != nullptr ? exact : folded;
}

Status ReadTextList(const JsonValue& value, std::string_view field, std::vector<std::string>* out,
                    NullElement nulls) {
  switch (value.kind) {
    case JsonKind::kNull:
      return Ok();
    case JsonKind::kString:
      out->push_back(value.text);
      return Ok();
    case JsonKind::kArray:
      for (const JsonValue& item : value.items) {
        if (item.kind == JsonKind::kNull && nulls == NullElement::kSkipped) continue;
        if (item.kind == JsonKind::kNull && nulls == NullElement::kEmptyText) {
          out->emplace_back();
          continue;
        }
        if (item.kind != JsonKind::kString) {
          return Error{"json: " + std::string(field) + " holds a value that is no string"};
        }
        out->push_back(item.text);
      }
      return Ok();
    case JsonKind::kObject:
      // Windows PowerShell 5.1 writes an array that a script block returned as an object of
      // its items and the Count that its type data adds to arrays.
      if (const JsonValue* items = FindMember(value, "value");
          items != nullptr && items->kind == JsonKind::kArray) {
        return ReadTextList(*items, field, out, nulls);
      }
      break;
    default:
      break;
  }
  return Error{"json: " + std::string(field) + " is no list of texts"};
}

}  // namespace tessivar::inventory
