// Text helpers of the simulated shell: UTF-8/UTF-16, PowerShell's character classes, case rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hvsim {

// Invalid input becomes U+FFFD; the shell itself works in UTF-16 like .NET.
std::u16string ToUtf16(std::string_view utf8);
std::string ToUtf8(std::u16string_view utf16);

// The characters that PowerShell's tokenizer skips between tokens (not the line breaks).
bool IsPsBlank(char16_t c);
bool IsPsNewline(char16_t c);
// U+0027 and the four typographic marks that PowerShell accepts as single quotes.
bool IsSingleQuote(char16_t c);
// U+0022 and the typographic double quotes.
bool IsDoubleQuote(char16_t c);
// Hyphen-minus and the dashes PowerShell accepts in front of a parameter name.
bool IsDash(char16_t c);

// Letter case as .NET's ordinal ignore-case comparison sees it (simple case mapping of the
// common alphabets), so that machine names compare like the hypervisor's lookup.
char16_t FoldCase(char16_t c);
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// PowerShell's WildcardPattern: *, ?, [set] and backtick escapes, letter case ignored.
bool HasWildcards(std::u16string_view pattern);
bool WildcardMatch(std::u16string_view pattern, std::u16string_view text);
// False for a pattern WildcardPattern refuses: a '[' set that is never closed, or empty ("[]").
bool WildcardValid(std::u16string_view pattern);

// Screen cells of a text as the formatter counts them: East Asian wide characters take two.
std::size_t DisplayCells(std::u16string_view text);

// Removes blanks at the end, as String.TrimEnd() does.
std::u16string_view TrimEnd(std::u16string_view text);

}  // namespace hvsim
