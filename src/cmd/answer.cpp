// The menus' answer parser.
#include "cmd/answer.h"

#include <limits>

#include "base/unicode.h"

namespace tessivar::cmd {

std::optional<std::int64_t> ParseAnswer(std::string_view line) {
  std::string_view text = TrimBlanks(line);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number, whose range holds the magnitude of every int64 value.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

}  // namespace tessivar::cmd
