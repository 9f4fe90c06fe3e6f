// Text helpers of the simulated shell.
#include "text.h"

#include <cstdint>

namespace hvsim {

std::u16string ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    auto cont = [&](std::size_t k) {
      return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
      cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
      cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
      cp = ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

bool IsPsBlank(char16_t c) {
  // ASCII blanks, then char.IsSeparator (Zs, Zl, Zp) as the tokenizer tests above 127.
  switch (c) {
    case u' ':
    case u'\t':
    case u'\f':
    case u'\v':
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsPsNewline(char16_t c) { return c == u'\r' || c == u'\n'; }

bool IsSingleQuote(char16_t c) { return c == u'\'' || (c >= 0x2018 && c <= 0x201B); }

bool IsDoubleQuote(char16_t c) { return c == u'"' || (c >= 0x201C && c <= 0x201E); }

bool IsDash(char16_t c) { return c == u'-' || (c >= 0x2013 && c <= 0x2015); }

namespace {

// Unicode's simple uppercase mapping for the letters of the common alphabets (Latin, Greek,
// Cyrillic, Armenian, full-width Latin), as .NET's ordinal ignore-case comparison uses it.
char16_t SimpleUpper(char16_t c) {
  const auto odd_to_even = [c](char16_t lo, char16_t hi) {
    return c >= lo && c <= hi && (c & 1) != 0 ? static_cast<char16_t>(c - 1) : c;
  };
  const auto even_to_odd = [c](char16_t lo, char16_t hi) {
    return c >= lo && c <= hi && (c & 1) == 0 ? static_cast<char16_t>(c - 1) : c;
  };
  if (c < 0xE0) return c;
  if (c <= 0xFE) return c == 0xF7 ? c : static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c < 0x180) {
    if (c <= 0x12F || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
      return odd_to_even(0x100, 0x177);
    }
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return even_to_odd(0x139, 0x17E);
    return c;
  }
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c == 0x3C2) return 0x3A3;
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return static_cast<char16_t>(c - 0x25);
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return static_cast<char16_t>(c - 0x3F);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
    return odd_to_even(0x460, 0x52F);
  }
  if (c >= 0x4C1 && c <= 0x4CE) return even_to_odd(0x4C1, 0x4CE);
  if (c == 0x4CF) return 0x4C0;
  if (c >= 0x561 && c <= 0x586) return static_cast<char16_t>(c - 0x30);
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return odd_to_even(0x1E00, 0x1EFF);
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 0x20);
  return c;
}

}  // namespace

// ASCII letters fold to lower case (the number suffixes are matched in lower case), other
// letters to their simple upper case: either way both sides of a comparison fold alike.
char16_t FoldCase(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : SimpleUpper(c);
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasWildcards(std::u16string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == u'`') {
      ++i;
      continue;
    }
    // WildcardPattern counts a closing bracket too, though alone it matches itself.
    if (p[i] == u'*' || p[i] == u'?' || p[i] == u'[' || p[i] == u']') return true;
  }
  return false;
}

namespace {

// Matches a [set] at p[pi] (just past '[') against c; sets *end to just past ']'.
bool MatchSet(std::u16string_view p, std::size_t pi, char16_t c, std::size_t* end, bool* ok) {
  bool matched = false;
  std::size_t i = pi;
  bool first = true;
  while (i < p.size() && (first || p[i] != u']')) {
    first = false;
    char16_t lo = p[i];
    if (lo == u'`' && i + 1 < p.size()) lo = p[++i];
    char16_t hi = lo;
    if (i + 2 < p.size() && p[i + 1] == u'-' && p[i + 2] != u']') {
      hi = p[i + 2];
      i += 2;
    }
    if (FoldCase(c) >= FoldCase(lo) && FoldCase(c) <= FoldCase(hi)) matched = true;
    ++i;
  }
  if (i >= p.size()) {
    *ok = false;  // an unclosed set never matches, like an invalid pattern
    return false;
  }
  *end = i + 1;
  return matched;
}

bool MatchFrom(std::u16string_view p, std::size_t pi, std::u16string_view t, std::size_t ti) {
  while (pi < p.size()) {
    const char16_t pc = p[pi];
    if (pc == u'*') {
      for (std::size_t k = ti; k <= t.size(); ++k) {
        if (MatchFrom(p, pi + 1, t, k)) return true;
      }
      return false;
    }
    if (ti >= t.size()) return false;
    if (pc == u'?') {
      ++pi;
      ++ti;
    } else if (pc == u'[') {
      std::size_t end = 0;
      bool ok = true;
      if (!MatchSet(p, pi + 1, t[ti], &end, &ok) || !ok) return false;
      pi = end;
      ++ti;
    } else {
      char16_t lit = pc;
      if (pc == u'`' && pi + 1 < p.size()) lit = p[++pi];
      if (FoldCase(lit) != FoldCase(t[ti])) return false;
      ++pi;
      ++ti;
    }
  }
  return ti == t.size();
}

}  // namespace

bool WildcardValid(std::u16string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == u'`') {
      ++i;
    } else if (p[i] == u'[') {
      std::size_t end = 0;
      bool ok = true;
      MatchSet(p, i + 1, u'\0', &end, &ok);
      if (!ok) return false;
      i = end - 1;
    }
  }
  return true;
}

bool WildcardMatch(std::u16string_view pattern, std::u16string_view text) {
  return MatchFrom(pattern, 0, text, 0);
}

std::size_t DisplayCells(std::u16string_view text) {
  std::size_t cells = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      cells += 2;  // supplementary ideographs
      ++i;
      continue;
    }
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                      (c >= 0xFFE0 && c <= 0xFFE6);
    cells += wide ? 2 : 1;
  }
  return cells;
}

std::u16string_view TrimEnd(std::u16string_view text) {
  std::size_t n = text.size();
  while (n > 0 && (IsPsBlank(text[n - 1]) || IsPsNewline(text[n - 1]))) --n;
  return text.substr(0, n);
}

}  // namespace hvsim
