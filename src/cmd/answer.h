// The menus' answer parser: pure text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessivar::cmd {

// A decimal integer with blanks trimmed from both ends: an optional sign, then one or more ASCII
// digits and nothing else, any number of leading zeros, within the signed 64-bit range.
std::optional<std::int64_t> ParseAnswer(std::string_view line);

}  // namespace tessivar::cmd
