// Tokenizer and parser for the subset of PowerShell command mode that the tool's command texts use:
// one pipeline of commands with named parameters, bare words, single-quoted and plain
// double-quoted literals, numbers with size suffixes, $true/$false/$null and comma lists; and
// the guest-disk texts' statements (ParseScript).
// Everything else is rejected, as a PowerShell parse error where PowerShell rejects it too and
// as a simulator error where PowerShell would accept syntax that the simulator does not run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hvsim {

// A range of UTF-16 offsets into the command text: PowerShell's columns count UTF-16 units.
struct Extent {
  std::size_t start = 0;
  std::size_t end = 0;
};

// A numeric value as PowerShell types a literal: Int32 when it fits, then Int64, then Double.
struct Number {
  enum class Type { kInt32, kInt64, kDouble };
  Type type = Type::kInt32;
  std::int64_t i = 0;
  double d = 0;
};

// PowerShell's numeric literal syntax (sign, 0x hex, fraction, exponent, kb..pb multipliers).
std::optional<Number> ParseNumberLiteral(std::u16string_view text);

// kCimProperty: Select-Object's calculated property that reads a CIM instance's own value,
// `@{Name='N';Expression={$_.CimInstanceProperties['P'].Value}}` (also `psBase.`, N/L/Label, E).
enum class LiteralKind { kBare, kSingleQuoted, kDoubleQuoted, kNumber, kVariable, kCimProperty };

const char* LiteralKindName(LiteralKind kind);

struct Literal {
  LiteralKind kind = LiteralKind::kBare;
  std::u16string value;  // the text value; a variable's name; a number's text as written
  Extent extent;         // the literal as written, quotes included
  Number number;         // for kNumber
  std::u16string cim;    // for kCimProperty: the CIM property read; `value` is the new name
  std::u16string member;  // for kVariable in a script: `$d.Number` reads Number of $d
};

// One argument: a single literal, or a comma list of them.
struct Argument {
  std::vector<Literal> items;
  Extent extent;
};

struct Element {
  bool is_parameter = false;
  std::u16string name;  // parameter name as typed, without dash and colon
  Extent extent;        // the parameter token, or the argument
  bool colon = false;   // -Name:value; the argument is then part of this element
  bool has_argument = false;
  Argument argument;  // a positional argument, or the value of a colon parameter
};

struct Command {
  std::u16string name;
  Extent name_extent;
  Extent extent;  // from the name to the end of the last element
  std::vector<Element> elements;
};

struct ParseError {
  std::string error_id;  // FullyQualifiedErrorId
  std::string message;
  Extent extent;
  // PowerShell reports incomplete input (an unterminated string) without a position.
  bool incomplete = false;
};

struct ParseResult {
  std::vector<Command> pipeline;
  std::optional<ParseError> error;
};

ParseResult ParseCommandText(std::u16string_view text);

// A script of statements separated by ';', as the tool's guest-disk texts are: pipelines, a
// pipeline whose input is a variable (`$d | Select-Object ...`), the assignment of a pipeline's
// output to a variable, `$ErrorActionPreference = 'Stop'` or 'Continue', and a variable alone
// (`$?`, or one assigned before) as a statement. A pipeline's arguments may read a member of a
// variable assigned before (`-DiskNumber $d.Number`). Anything else is refused as
// ParseCommandText refuses it.
struct Statement {
  enum class Kind { kPipeline, kAssign, kPreference, kVariable };
  Kind kind = Kind::kPipeline;
  std::u16string variable;  // kAssign's target, a pipeline's input, kVariable's name
  bool from_variable = false;  // kPipeline, kAssign: the first element is `variable`
  std::vector<Command> pipeline;
  Literal value;  // kPreference
  Extent extent;
};

struct ScriptResult {
  std::vector<Statement> statements;
  std::optional<ParseError> error;
};

ScriptResult ParseScript(std::u16string_view text);

// The single-quoted literal that starts at `pos` of `text`, read by the same rules as in a
// command; `*end` is the offset after it. An error when there is none or it is not closed.
std::optional<ParseError> ScanSingleQuotedLiteral(std::u16string_view text, std::size_t pos,
                                                  Literal* literal, std::size_t* end);

}  // namespace hvsim
