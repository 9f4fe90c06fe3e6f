// Tokenizer and parser for the simulated shell's subset of PowerShell command mode.
#include "parser.h"

#include <cstdlib>
#include <initializer_list>
#include <limits>

#include "text.h"

namespace hvsim {

const char* LiteralKindName(LiteralKind kind) {
  switch (kind) {
    case LiteralKind::kBare:
      return "bare";
    case LiteralKind::kSingleQuoted:
      return "single-quoted";
    case LiteralKind::kDoubleQuoted:
      return "double-quoted";
    case LiteralKind::kNumber:
      return "number";
    case LiteralKind::kVariable:
      return "variable";
    case LiteralKind::kCimProperty:
      return "cim-property";
  }
  return "?";
}

namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool MulOverflows(std::int64_t a, std::int64_t b, std::int64_t* out) {
  if (a != 0 && b > std::numeric_limits<std::int64_t>::max() / a) return true;
  *out = a * b;
  return false;
}

}  // namespace

std::optional<Number> ParseNumberLiteral(std::u16string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || IsDash(s[i]))) {
    negative = s[i] != u'+';
    ++i;
  }
  bool is_real = false;
  bool overflow = false;
  std::int64_t whole = 0;
  std::string mantissa;  // ASCII copy for strtod
  if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    i += 2;
    const std::size_t first = i;
    std::uint64_t v = 0;
    while (i < s.size() && HexDigit(s[i]) >= 0) {
      if (v >> 60) return std::nullopt;  // PowerShell rejects the literal; here it is a word
      v = v * 16 + static_cast<std::uint64_t>(HexDigit(s[i]));
      ++i;
    }
    if (i == first || v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    whole = static_cast<std::int64_t>(v);
  } else {
    std::size_t digits = 0;
    while (i < s.size() && IsDigit(s[i])) {
      const int d = s[i] - u'0';
      if (whole > (std::numeric_limits<std::int64_t>::max() - d) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + d;
      mantissa.push_back(static_cast<char>(s[i]));
      ++i;
      ++digits;
    }
    if (i < s.size() && s[i] == u'.') {
      is_real = true;
      mantissa.push_back('.');
      ++i;
      while (i < s.size() && IsDigit(s[i])) {
        mantissa.push_back(static_cast<char>(s[i]));
        ++i;
        ++digits;
      }
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
      std::size_t j = i + 1;
      std::string exp = "e";
      if (j < s.size() && (s[j] == u'+' || s[j] == u'-')) exp.push_back(static_cast<char>(s[j++]));
      const std::size_t first = j;
      while (j < s.size() && IsDigit(s[j])) exp.push_back(static_cast<char>(s[j++]));
      if (j > first) {
        is_real = true;
        mantissa += exp;
        i = j;
      }
    }
  }
  bool long_suffix = false;
  if (i < s.size() && (s[i] == u'l' || s[i] == u'L')) {
    long_suffix = true;
    ++i;
  } else if (i < s.size() && (s[i] == u'd' || s[i] == u'D') &&
             (i + 1 == s.size() || (s[i + 1] != u'b' && s[i + 1] != u'B'))) {
    is_real = true;  // decimal: kept as a double here
    ++i;
  }
  std::int64_t multiplier = 1;
  if (i + 2 == s.size() && (s[i + 1] == u'b' || s[i + 1] == u'B')) {
    switch (FoldCase(s[i])) {
      case u'k':
        multiplier = 1LL << 10;
        break;
      case u'm':
        multiplier = 1LL << 20;
        break;
      case u'g':
        multiplier = 1LL << 30;
        break;
      case u't':
        multiplier = 1LL << 40;
        break;
      case u'p':
        multiplier = 1LL << 50;
        break;
      default:
        return std::nullopt;
    }
    i += 2;
  }
  if (i != s.size()) return std::nullopt;

  Number n;
  if (!is_real && !overflow) {
    std::int64_t v = 0;
    if (!MulOverflows(whole, multiplier, &v)) {
      if (negative) v = -v;
      n.i = v;
      n.type = (!long_suffix && v >= std::numeric_limits<std::int32_t>::min() &&
                v <= std::numeric_limits<std::int32_t>::max())
                   ? Number::Type::kInt32
                   : Number::Type::kInt64;
      n.d = static_cast<double>(v);
      return n;
    }
  }
  double d = mantissa.empty() ? static_cast<double>(whole) : std::strtod(mantissa.c_str(), nullptr);
  d *= static_cast<double>(multiplier);
  if (negative) d = -d;
  n.type = Number::Type::kDouble;
  n.d = d;
  return n;
}

namespace {

constexpr const char* kUnsupported = "HyperVSimUnsupportedSyntax";

// Characters that end a bare word and start a new token in command mode.
bool EndsWord(char16_t c) {
  return IsPsBlank(c) || IsPsNewline(c) || c == u'{' || c == u'}' || c == u'(' || c == u')' ||
         c == u';' || c == u',' || c == u'|' || c == u'&';
}

bool IsNameStart(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c == u'?' ||
         (c >= 0xC0 && !IsSingleQuote(c) && !IsDoubleQuote(c) && !IsDash(c) && !IsPsBlank(c));
}

class Parser {
 public:
  explicit Parser(std::u16string_view text) : t_(text) {}

  // One single-quoted literal starting at `pos`; `*end` is where it stopped.
  std::optional<ParseError> SingleQuotedAt(std::size_t pos, Literal* literal, std::size_t* end) {
    pos_ = pos;
    if (!IsSingleQuote(Peek())) {
      Fail("HyperVSimUnquotedArgument",
           "The simulated shell takes only a single-quoted literal here.", {pos_, pos_ + 1});
    } else {
      ScanSingleQuoted(literal);
    }
    *end = pos_;
    return error_;
  }

  ParseResult Run() {
    ParseResult result;
    while (!AtEnd() && (IsPsBlank(t_[pos_]) || IsPsNewline(t_[pos_]) || t_[pos_] == u'#')) {
      if (t_[pos_] == u'#') {
        SkipBlanks();
      } else {
        ++pos_;
      }
    }
    if (AtStatementEnd()) {
      CheckNothingFollows();
      result.error = error_;
      return result;
    }
    ParsePipeline(&result.pipeline, false, {});
    if (!error_) CheckNothingFollows();
    result.error = error_;
    return result;
  }

  ScriptResult RunScript() {
    script_ = true;
    ScriptResult result;
    while (!error_) {
      SkipBlanks();
      if (AtEnd()) break;
      Statement statement;
      if (!ParseStatement(&statement)) break;
      result.statements.push_back(std::move(statement));
      SkipBlanks();
      if (Peek() == u';') {
        ++pos_;
        continue;
      }
      CheckNothingFollows();
      break;
    }
    if (!error_ && result.statements.empty()) CheckNothingFollows();
    result.error = error_;
    return result;
  }

 private:
  char16_t Peek(std::size_t ahead = 0) const {
    return pos_ + ahead < t_.size() ? t_[pos_ + ahead] : u'\0';
  }
  bool AtEnd() const { return pos_ >= t_.size(); }
  bool AtStatementEnd() const {
    return AtEnd() || IsPsNewline(t_[pos_]) || (script_ && t_[pos_] == u';');
  }

  // Commands separated by '|' up to the statement's end; `after_pipe`: a '|' (at `last_pipe`)
  // stands before the first.
  void ParsePipeline(std::vector<Command>* pipeline, bool after_pipe, Extent last_pipe) {
    while (!error_) {
      SkipBlanks();
      if (AtStatementEnd() || Peek() == u'|') {
        const Extent at = after_pipe ? last_pipe : Extent{pos_, pos_ + 1};
        Fail("EmptyPipeElement", "An empty pipe element is not allowed.", at);
        break;
      }
      Command command;
      if (!ParseCommand(&command)) break;
      pipeline->push_back(std::move(command));
      if (Peek() == u'|') {
        last_pipe = {pos_, pos_ + 1};
        after_pipe = true;
        ++pos_;
        continue;
      }
      break;
    }
  }

  // A variable's name at `i` (after the '$'): letters, digits, '_' and '?'.
  std::size_t NameEnd(std::size_t i) const {
    while (i < t_.size()) {
      const char16_t c = t_[i];
      const bool word_char = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                             IsDigit(c) || c == u'_' || c == u'?';
      if (!word_char) break;
      ++i;
    }
    return i;
  }

  bool Assigned(std::u16string_view name) const {
    for (const std::u16string& a : assigned_) {
      if (EqualsIgnoreCase(a, name)) return true;
    }
    return false;
  }

  bool ParseStatement(Statement* statement) {
    const std::size_t start = pos_;
    if (Peek() != u'$' || Peek(1) == u'(' || Peek(1) == u'{') {
      ParsePipeline(&statement->pipeline, false, {});
      statement->extent = {start, pos_};
      return !error_;
    }
    const std::size_t name_end = NameEnd(pos_ + 1);
    const std::u16string name(t_.substr(pos_ + 1, name_end - pos_ - 1));
    std::size_t j = name_end;
    while (j < t_.size() && IsPsBlank(t_[j])) ++j;
    const char16_t next = j < t_.size() ? t_[j] : u'\0';
    statement->variable = name;
    if (next == u'=' && !(j + 1 < t_.size() && t_[j + 1] == u'=') && !name.empty() &&
        name != u"?") {
      pos_ = j + 1;
      SkipBlanks();
      if (EqualsIgnoreCase(name, u"ErrorActionPreference")) {
        statement->kind = Statement::Kind::kPreference;
        if (!IsSingleQuote(Peek()) || !ScanSingleQuoted(&statement->value)) {
          Unsupported("$ErrorActionPreference set to anything but 'Stop' or 'Continue'",
                      {start, pos_ + 1});
          return false;
        }
        if (!EqualsIgnoreCase(statement->value.value, u"Stop") &&
            !EqualsIgnoreCase(statement->value.value, u"Continue")) {
          Unsupported("$ErrorActionPreference set to anything but 'Stop' or 'Continue'",
                      statement->value.extent);
          return false;
        }
      } else {
        statement->kind = Statement::Kind::kAssign;
        if (Peek() == u'$') {
          Unsupported("the assignment of a variable to another", {pos_, pos_ + 1});
          return false;
        }
        ParsePipeline(&statement->pipeline, false, {});
        if (!error_) assigned_.push_back(name);
      }
      statement->extent = {start, pos_};
      return !error_;
    }
    if (name != u"?" && !Assigned(name)) {
      Unsupported("variables other than $true, $false, $null, $? and those the text assigns",
                  {start, name_end});
      return false;
    }
    if (next == u'|' && name != u"?") {
      statement->kind = Statement::Kind::kPipeline;
      statement->from_variable = true;
      pos_ = j + 1;
      ParsePipeline(&statement->pipeline, true, {j, j + 1});
      statement->extent = {start, pos_};
      return !error_;
    }
    pos_ = name_end;
    SkipBlanks();
    if (!AtStatementEnd()) {
      Unsupported("expressions other than a variable alone", {start, pos_ + 1});
      return false;
    }
    statement->kind = Statement::Kind::kVariable;
    statement->extent = {start, name_end};
    return true;
  }

  void Fail(const char* id, std::string message, Extent extent, bool incomplete = false) {
    if (error_) return;
    error_ = ParseError{id, std::move(message), extent, incomplete};
  }
  void Unsupported(std::string what, Extent extent) {
    Fail(kUnsupported, "The simulated shell does not run " + what + ".", extent);
  }

  // Blanks and a comment running to the end of the line.
  void SkipBlanks() {
    while (!AtEnd()) {
      if (IsPsBlank(t_[pos_])) {
        ++pos_;
      } else if (t_[pos_] == u'#') {
        while (!AtEnd() && !IsPsNewline(t_[pos_])) ++pos_;
      } else {
        break;
      }
    }
  }

  // After the pipeline only blanks, line breaks and comments may follow.
  void CheckNothingFollows() {
    while (!AtEnd() && !error_) {
      SkipBlanks();
      if (AtEnd()) break;
      if (IsPsNewline(t_[pos_])) {
        ++pos_;
        continue;
      }
      if (t_[pos_] == u';') {
        Unsupported("several statements (';')", {pos_, pos_ + 1});
      } else {
        Unsupported("several statements (a line break followed by more text)", {pos_, pos_ + 1});
      }
    }
  }

  bool ParseCommand(Command* command) {
    const std::size_t start = pos_;
    const char16_t c = Peek();
    if (c == u'&') {
      Unsupported("the call operator '&'", {pos_, pos_ + 1});
      return false;
    }
    if (c == u')' || c == u'}') {
      UnexpectedToken();
      return false;
    }
    if (c == u';') {
      Unsupported("several statements (';')", {pos_, pos_ + 1});
      return false;
    }
    if (IsSingleQuote(c) || IsDoubleQuote(c) || c == u'$' || c == u'(' || c == u'@' || c == u'{' ||
        c == u'[' || c == u',' || IsDigit(c) || c == u'.') {
      Unsupported("expressions; a pipeline element must start with a cmdlet name",
                  {pos_, pos_ + 1});
      return false;
    }
    Literal name;
    if (!ScanWord(&name)) return false;
    command->name = name.value;
    command->name_extent = name.extent;
    command->extent = {start, pos_};
    while (!error_) {
      SkipBlanks();
      if (AtStatementEnd() || Peek() == u'|') break;
      const char16_t d = Peek();
      if (d == u';') {
        Unsupported("several statements (';')", {pos_, pos_ + 1});
        return false;
      }
      Element element;
      if (IsDash(d) && IsNameStart(Peek(1))) {
        if (!ScanParameter(&element)) return false;
      } else {
        element.is_parameter = false;
        element.has_argument = true;
        if (!ParseArgument(&element.argument)) return false;
        element.extent = element.argument.extent;
      }
      const bool stops_parsing = IsQuotedStopParsing(element);
      command->elements.push_back(std::move(element));
      command->extent.end = pos_;
      if (stops_parsing) {
        Element verbatim;
        if (ScanVerbatimAfterParameter(&verbatim)) {
          command->elements.push_back(std::move(verbatim));
          command->extent.end = pos_;
        }
      }
    }
    return !error_;
  }

  // PowerShell's parser takes a quoted argument whose value is --% for the stop-parsing token
  // when a parameter follows it: that parameter is dropped and the rest of the line, up to a
  // line break or '|', becomes one verbatim argument (possibly empty).
  static bool IsQuotedStopParsing(const Element& e) {
    return !e.is_parameter && e.argument.items.size() == 1 &&
           (e.argument.items[0].kind == LiteralKind::kSingleQuoted ||
            e.argument.items[0].kind == LiteralKind::kDoubleQuoted) &&
           e.argument.items[0].value == u"--%";
  }

  bool ScanVerbatimAfterParameter(Element* element) {
    std::size_t i = pos_;
    while (i < t_.size() && IsPsBlank(t_[i])) ++i;
    if (!(i + 1 < t_.size() && IsDash(t_[i]) && IsNameStart(t_[i + 1]))) return false;
    std::size_t j = i + 1;
    while (j < t_.size() && !EndsWord(t_[j]) && t_[j] != u':') {
      // A quote joined to the name makes it a word, not a parameter.
      if (IsSingleQuote(t_[j]) || IsDoubleQuote(t_[j])) return false;
      ++j;
    }
    if (j < t_.size() && t_[j] == u':') ++j;
    while (j < t_.size() && IsPsBlank(t_[j])) ++j;
    const std::size_t start = j;
    while (j < t_.size() && !IsPsNewline(t_[j]) && t_[j] != u'|') ++j;
    Literal literal;
    literal.kind = LiteralKind::kBare;
    literal.value = std::u16string(t_.substr(start, j - start));
    literal.extent = {start, j};
    element->is_parameter = false;
    element->has_argument = true;
    element->argument.items.push_back(std::move(literal));
    element->argument.extent = {start, j};
    element->extent = {i, j};
    pos_ = j;
    return true;
  }

  bool ScanParameter(Element* element) {
    const std::size_t start = pos_;
    ++pos_;  // the dash
    while (!AtEnd() && !EndsWord(t_[pos_]) && t_[pos_] != u':') {
      const char16_t c = t_[pos_];
      if (IsSingleQuote(c) || IsDoubleQuote(c)) {
        EmbeddedQuote(start);
        return false;
      }
      if (c == u'$' || c == u'`' || c == u'<' || c == u'>' || c == u'@') {
        Unsupported("a parameter name joined to other text", {start, pos_ + 1});
        return false;
      }
      ++pos_;
    }
    element->is_parameter = true;
    element->name = std::u16string(t_.substr(start + 1, pos_ - start - 1));
    if (Peek() == u':') {
      ++pos_;
      element->colon = true;
      element->extent = {start, pos_};
      SkipBlanks();
      if (AtStatementEnd() || Peek() == u'|' || Peek() == u';' ||
          (IsDash(Peek()) && IsNameStart(Peek(1)))) {
        Fail("ParameterRequiresArgument",
             "Parameter '" + ToUtf8(element->name) + "' requires an argument.", element->extent);
        return false;
      }
      element->has_argument = true;
      return ParseArgument(&element->argument);
    }
    element->extent = {start, pos_};
    return true;
  }

  bool ParseArgument(Argument* argument) {
    const std::size_t start = pos_;
    while (true) {
      Literal literal;
      if (!ParseLiteral(&literal)) return false;
      argument->items.push_back(std::move(literal));
      const std::size_t save = pos_;
      while (!AtEnd() && IsPsBlank(t_[pos_])) ++pos_;
      if (Peek() != u',') {
        pos_ = save;
        break;
      }
      const std::size_t comma_end = ++pos_;
      while (!AtEnd() && (IsPsBlank(t_[pos_]) || IsPsNewline(t_[pos_]))) ++pos_;
      if (AtEnd() || Peek() == u'|' || Peek() == u';' || Peek() == u')' ||
          (IsDash(Peek()) && IsNameStart(Peek(1)))) {
        Fail("MissingArgument", "Missing argument in parameter list.", {comma_end, comma_end});
        return false;
      }
    }
    argument->extent = {start, pos_};
    return true;
  }

  bool ParseLiteral(Literal* literal) {
    const char16_t c = Peek();
    if (IsSingleQuote(c)) return ScanSingleQuoted(literal);
    if (IsDoubleQuote(c)) return ScanDoubleQuoted(literal);
    if (c == u'$') return ScanVariable(literal);
    const Extent here{pos_, pos_ + 1};
    switch (c) {
      case u'(':
        Unsupported("parenthesised expressions", here);
        return false;
      case u'@':
        if (ScanCimProperty(literal)) return true;
        Unsupported("'@' expressions (arrays, hash tables, splatting, here-strings)", here);
        return false;
      case u'{':
        Unsupported("script blocks", here);
        return false;
      case u')':
      case u'}':
        UnexpectedToken();
        return false;
      case u'&':
        Fail("AmpersandNotAllowed",
             "The ampersand (&) character is not allowed. The & operator is reserved for future "
             "use; wrap an ampersand in double quotation marks (\"&\") to pass it as part of a "
             "string.",
             here);
        return false;
      case u',':
        Unsupported("the unary comma operator", here);
        return false;
      case u'`':
        Unsupported("backtick escapes", here);
        return false;
      default:
        break;
    }
    if (!ScanWord(literal)) return false;
    if (literal->value == u"--" || literal->value == u"--%") {
      Unsupported("the end-of-parameters token '" + ToUtf8(literal->value) + "'", literal->extent);
      return false;
    }
    if (std::optional<Number> n = ParseNumberLiteral(literal->value)) {
      literal->kind = LiteralKind::kNumber;
      literal->number = *n;
    }
    return true;
  }

  bool ScanWord(Literal* literal) {
    const std::size_t start = pos_;
    while (!AtEnd() && !EndsWord(t_[pos_])) {
      const char16_t c = t_[pos_];
      if (c == u'<' || c == u'>') {
        Unsupported("redirections", {pos_, pos_ + 1});
        return false;
      }
      if (IsSingleQuote(c) || IsDoubleQuote(c)) {
        EmbeddedQuote(start);
        return false;
      }
      if (c == u'$' || c == u'`') {
        Unsupported("a bare word joined to '$' or '`'", {start, pos_ + 1});
        return false;
      }
      ++pos_;
    }
    literal->kind = LiteralKind::kBare;
    literal->value = std::u16string(t_.substr(start, pos_ - start));
    literal->extent = {start, pos_};
    return true;
  }

  bool ScanSingleQuoted(Literal* literal) {
    const std::size_t start = pos_++;
    std::u16string value;
    while (true) {
      if (AtEnd()) {
        Fail("TerminatorExpectedAtEndOfString", "The string is missing the terminator: '.",
             {start, t_.size()}, true);
        return false;
      }
      const char16_t c = t_[pos_];
      if (IsSingleQuote(c)) {
        if (IsSingleQuote(Peek(1))) {
          value.push_back(t_[pos_ + 1]);  // a pair stands for its second mark
          pos_ += 2;
          continue;
        }
        ++pos_;
        break;
      }
      value.push_back(c);
      ++pos_;
    }
    literal->kind = LiteralKind::kSingleQuoted;
    literal->value = std::move(value);
    literal->extent = {start, pos_};
    return true;
  }

  bool ScanDoubleQuoted(Literal* literal) {
    const std::size_t start = pos_++;
    std::u16string value;
    while (true) {
      if (AtEnd()) {
        Fail("TerminatorExpectedAtEndOfString", "The string is missing the terminator: \".",
             {start, t_.size()}, true);
        return false;
      }
      const char16_t c = t_[pos_];
      if (c == u'$' || c == u'`') {
        Unsupported("expandable strings with '$' or '`' inside double quotes", {pos_, pos_ + 1});
        return false;
      }
      if (IsDoubleQuote(c)) {
        if (IsDoubleQuote(Peek(1))) {
          value.push_back(t_[pos_ + 1]);
          pos_ += 2;
          continue;
        }
        ++pos_;
        break;
      }
      value.push_back(c);
      ++pos_;
    }
    literal->kind = LiteralKind::kDoubleQuoted;
    literal->value = std::move(value);
    literal->extent = {start, pos_};
    return true;
  }

  // The one hash table the shell runs: a calculated property that reads a CIM instance's own
  // value, as scripts do to see past the Storage module's type data. Blanks may stand around
  // `=`, `;` and inside the braces; keys and `$_`'s members in any letter case. Anything else
  // is left to the caller's refusal.
  bool ScanCimProperty(Literal* literal) {
    std::size_t i = pos_;
    auto blanks = [&] {
      while (i < t_.size() && (t_[i] == u' ' || t_[i] == u'\t')) ++i;
    };
    auto token = [&](std::u16string_view want) {
      blanks();
      if (t_.size() - i < want.size() || !EqualsIgnoreCase(t_.substr(i, want.size()), want)) {
        return false;
      }
      i += want.size();
      return true;
    };
    auto key = [&](std::initializer_list<std::u16string_view> names) {
      for (std::u16string_view n : names) {
        const std::size_t at = i;
        if (token(n) && token(u"=")) return true;
        i = at;
      }
      return false;
    };
    auto quoted = [&](std::u16string* out) {
      blanks();
      if (i >= t_.size() || !(IsSingleQuote(t_[i]) || t_[i] == u'"')) return false;
      const char16_t q = t_[i++];
      const std::size_t from = i;
      while (i < t_.size() && t_[i] != q) {
        if (t_[i] == u'`' || t_[i] == u'$' || IsSingleQuote(t_[i]) || IsDoubleQuote(t_[i])) {
          return false;
        }
        ++i;
      }
      if (i >= t_.size() || i == from) return false;
      *out = std::u16string(t_.substr(from, i - from));
      ++i;
      return true;
    };
    std::u16string name;
    std::u16string property;
    if (!token(u"@{") || !key({u"Name", u"Label", u"N", u"L"}) || !quoted(&name) ||
        !token(u";") || !key({u"Expression", u"E"}) || !token(u"{") || !token(u"$_.")) {
      return false;
    }
    const std::size_t at = i;
    if (!token(u"psBase.")) i = at;
    if (!token(u"CimInstanceProperties[") || !quoted(&property) || !token(u"].Value") ||
        !token(u"}") || !token(u"}")) {
      return false;
    }
    literal->kind = LiteralKind::kCimProperty;
    literal->value = std::move(name);
    literal->cim = std::move(property);
    literal->extent = {pos_, i};
    pos_ = i;
    return true;
  }

  bool ScanVariable(Literal* literal) {
    const std::size_t start = pos_++;
    if (Peek() == u'(') {
      Unsupported("subexpressions '$(...)'", {start, pos_ + 1});
      return false;
    }
    if (Peek() == u'{') {
      Unsupported("braced variables '${...}'", {start, pos_ + 1});
      return false;
    }
    const std::size_t name_start = pos_;
    while (!AtEnd()) {
      const char16_t c = t_[pos_];
      const bool word_char = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || IsDigit(c) ||
                             c == u'_' || c == u'?';
      if (!word_char) break;
      ++pos_;
    }
    const std::u16string name(t_.substr(name_start, pos_ - name_start));
    if (script_ && Assigned(name) && Peek() == u'.' && IsNameStart(Peek(1))) {
      ++pos_;
      const std::size_t member_start = pos_;
      while (!AtEnd() && !EndsWord(t_[pos_]) && t_[pos_] != u'.' && t_[pos_] != u'[') ++pos_;
      if (!AtEnd() && !EndsWord(t_[pos_])) {
        Unsupported("variable expressions other than '$x.Member'", {start, pos_ + 1});
        return false;
      }
      literal->kind = LiteralKind::kVariable;
      literal->value = name;
      literal->member = std::u16string(t_.substr(member_start, pos_ - member_start));
      literal->extent = {start, pos_};
      return true;
    }
    if (!AtEnd() && !EndsWord(t_[pos_])) {
      Unsupported("variable expressions such as '$x.y', '$x[0]' or '$env:x'", {start, pos_ + 1});
      return false;
    }
    if (!EqualsIgnoreCase(name, u"true") && !EqualsIgnoreCase(name, u"false") &&
        !EqualsIgnoreCase(name, u"null")) {
      Unsupported("variables other than $true, $false and $null", {start, pos_});
      return false;
    }
    literal->kind = LiteralKind::kVariable;
    literal->value = name;
    literal->extent = {start, pos_};
    return true;
  }

  // PowerShell reads a quote inside a bare word as the start of a quoted part of that word;
  // when the quote is never closed, that is its missing-terminator error.
  void EmbeddedQuote(std::size_t word_start) {
    const char16_t open = t_[pos_];
    const bool single = IsSingleQuote(open);
    std::size_t i = pos_ + 1;
    bool closed = false;
    while (i < t_.size()) {
      const bool quote = single ? IsSingleQuote(t_[i]) : IsDoubleQuote(t_[i]);
      if (quote && i + 1 < t_.size() &&
          (single ? IsSingleQuote(t_[i + 1]) : IsDoubleQuote(t_[i + 1]))) {
        i += 2;
        continue;
      }
      if (quote) {
        closed = true;
        break;
      }
      ++i;
    }
    if (!closed) {
      Fail("TerminatorExpectedAtEndOfString",
           single ? "The string is missing the terminator: '."
                  : "The string is missing the terminator: \".",
           {pos_, t_.size()}, true);
      return;
    }
    Unsupported("a bare word joined to a quoted string", {word_start, i + 1});
  }

  void UnexpectedToken() {
    const std::string token = ToUtf8(t_.substr(pos_, 1));
    Fail("UnexpectedToken", "Unexpected token '" + token + "' in expression or statement.",
         {pos_, pos_ + 1});
  }

  std::u16string_view t_;
  std::size_t pos_ = 0;
  std::optional<ParseError> error_;
  bool script_ = false;
  std::vector<std::u16string> assigned_;  // the variables assigned so far
};

}  // namespace

ParseResult ParseCommandText(std::u16string_view text) { return Parser(text).Run(); }

ScriptResult ParseScript(std::u16string_view text) { return Parser(text).RunScript(); }

std::optional<ParseError> ScanSingleQuotedLiteral(std::u16string_view text, std::size_t pos,
                                                  Literal* literal, std::size_t* end) {
  return Parser(text).SingleQuotedAt(pos, literal, end);
}

}  // namespace hvsim
