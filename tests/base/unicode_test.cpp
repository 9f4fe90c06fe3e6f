// Tests of the UTF-8 / UTF-16 helpers and the Unicode blanks.
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace tessivar {
namespace {

TEST(UnicodeTest, BlanksAreExactlyTheWhiteSpaceProperty) {
  const char32_t blanks[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : blanks) EXPECT_TRUE(IsBlank(c)) << std::hex << static_cast<unsigned>(c);
  const char32_t others[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x180E,
                             0x200B, 0x2060, 0xFEFF, 0x3001, 'a', '0'};
  for (char32_t c : others) EXPECT_FALSE(IsBlank(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(UnicodeTest, TrimBlanks) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {" 2 ", "2"},
      {"\xE3\x80\x80" "2\r\n", "2"},                 // full-width space, CR LF
      {"\xC2\xA0" "a b\xE2\x80\xAF", "a b"},          // no-break spaces at the ends only
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},       // zero-width space is no blank
      {"\xFF x \xFF", "\xFF x \xFF"},                 // invalid bytes are kept
      {"x \xE3\x80", "x \xE3\x80"},                   // a truncated blank is no blank
  };
  for (const Case& c : cases) EXPECT_EQ(TrimBlanks(c.in), c.out) << c.in;
}

TEST(UnicodeTest, SanitizeReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong: two invalid bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xE4\xB8", "\xEF\xBF\xBD"},                   // truncated: one replacement
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeUtf8(c.in), c.out) << c.in;
  std::string four;  // past U+10FFFF: every byte is invalid on its own
  for (int i = 0; i < 4; ++i) four += "\xEF\xBF\xBD";
  EXPECT_EQ(SanitizeUtf8("\xF4\x90\x80\x80"), four);
}

TEST(UnicodeTest, Utf16RoundTripAndLoneSurrogates) {
  const std::string text = "Tessivar \xE8\x99\x9A\xE6\x8B\x9F\xE6\x9C\xBA \xF0\x9F\x98\x80";
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', 0xD800, u'b'}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDC00}), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf8ToUtf16("\xFF"), std::u16string{0xFFFD});
}

TEST(UnicodeTest, IncompleteTail) {
  EXPECT_EQ(IncompleteUtf8Tail(""), 0u);
  EXPECT_EQ(IncompleteUtf8Tail("ab"), 0u);
  EXPECT_EQ(IncompleteUtf8Tail("a\xE4"), 1u);
  EXPECT_EQ(IncompleteUtf8Tail("a\xE4\xB8"), 2u);
  EXPECT_EQ(IncompleteUtf8Tail("a\xE4\xB8\xAD"), 0u);
  EXPECT_EQ(IncompleteUtf8Tail("\xF0\x9F\x98"), 3u);
  EXPECT_EQ(IncompleteUtf8Tail("a\xFF"), 0u);  // invalid, not incomplete
  EXPECT_EQ(IncompleteUtf8Tail("a\xE0\x80"), 0u);
}

}  // namespace
}  // namespace tessivar
