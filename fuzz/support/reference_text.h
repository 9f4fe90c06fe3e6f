// Reference text rules for the fuzz targets, written apart from the product's helpers so that
// the two can be compared.
#pragma once

#include <string>
#include <string_view>

namespace tessivar::fuzz {

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool IsValidUtf8(std::string_view text);

// The text without White_Space characters at either end, matched by their UTF-8 encodings.
// A blank's encoding begins with a byte that never continues another sequence, so matching
// the bytes at an end is the same as decoding whole code points.
std::string_view TrimWhiteSpace(std::string_view text);

// A to Z lowered, every other byte kept.
std::string AsciiLower(std::string_view text);

}  // namespace tessivar::fuzz
