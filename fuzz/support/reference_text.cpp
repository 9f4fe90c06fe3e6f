// Reference text rules for the fuzz targets.
#include "support/reference_text.h"

#include <cstddef>

namespace tessivar::fuzz {
namespace {

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// The length of the blank that `text` begins (or ends) with, or 0.
std::size_t BlankAtFront(std::string_view text) {
  for (const std::string_view blank : kWhiteSpace) {
    if (text.substr(0, blank.size()) == blank) return blank.size();
  }
  return 0;
}

std::size_t BlankAtBack(std::string_view text) {
  for (const std::string_view blank : kWhiteSpace) {
    if (text.size() >= blank.size() && text.substr(text.size() - blank.size()) == blank) {
      return blank.size();
    }
  }
  return 0;
}

bool InRange(unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

}  // namespace

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    auto at = [&](std::size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    std::size_t length = 0;
    if (b0 < 0x80) {
      length = 1;
    } else if (InRange(b0, 0xC2, 0xDF)) {
      length = InRange(at(1), 0x80, 0xBF) ? 2 : 0;
    } else if (b0 == 0xE0) {
      length = InRange(at(1), 0xA0, 0xBF) && InRange(at(2), 0x80, 0xBF) ? 3 : 0;
    } else if (InRange(b0, 0xE1, 0xEC) || b0 == 0xEE || b0 == 0xEF) {
      length = InRange(at(1), 0x80, 0xBF) && InRange(at(2), 0x80, 0xBF) ? 3 : 0;
    } else if (b0 == 0xED) {
      length = InRange(at(1), 0x80, 0x9F) && InRange(at(2), 0x80, 0xBF) ? 3 : 0;
    } else if (b0 == 0xF0) {
      length =
          InRange(at(1), 0x90, 0xBF) && InRange(at(2), 0x80, 0xBF) && InRange(at(3), 0x80, 0xBF)
              ? 4
              : 0;
    } else if (InRange(b0, 0xF1, 0xF3)) {
      length =
          InRange(at(1), 0x80, 0xBF) && InRange(at(2), 0x80, 0xBF) && InRange(at(3), 0x80, 0xBF)
              ? 4
              : 0;
    } else if (b0 == 0xF4) {
      length =
          InRange(at(1), 0x80, 0x8F) && InRange(at(2), 0x80, 0xBF) && InRange(at(3), 0x80, 0xBF)
              ? 4
              : 0;
    }
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string_view TrimWhiteSpace(std::string_view text) {
  // The front first: text that is all blanks ends up empty at its end.
  while (const std::size_t n = BlankAtFront(text)) text.remove_prefix(n);
  while (const std::size_t n = BlankAtBack(text)) text.remove_suffix(n);
  return text;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tessivar::fuzz
