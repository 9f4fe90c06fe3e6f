// What Windows PowerShell 5.1 prints: ConvertTo-Json's layout, the list and table views of
// Out-String, and the error record layout. All text is UTF-8 with CR LF line ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "objects.h"

namespace hvsim {

// ConvertTo-Json: one item printed bare, several as an array; nothing for no input.
std::optional<std::string> ConvertToJson(const std::vector<PsItem>& items, int depth,
                                         bool compress);

// ConvertTo-Json -InputObject: `value` as the one document, in the same layout.
std::string ConvertValueToJson(const Json& value, int depth, bool compress);

// Out-String: the formatted text of the items at the given width; "" for no input.
std::string OutString(const std::vector<PsItem>& items, int width);

// How a property value shows in a view: strings as they are, True/False, {a, b} for lists.
std::string ViewText(const PsProperty& property);

// The error record text, ending with the line that holds one blank.
std::string FormatErrorRecord(const ErrorRecord& record, std::u16string_view command_text);

}  // namespace hvsim
