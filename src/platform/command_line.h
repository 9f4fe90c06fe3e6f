// The Windows command-line rules: how an argument vector becomes one command line that
// CommandLineToArgvW (and the C runtime) split back into the same vector. Pure text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessivar::platform {

// Appends one argument: enclosed in double quotes when it holds a blank or a tab or is empty;
// a double quote written as \"; backslashes doubled only right before a double quote or the
// closing quote.
void AppendQuotedArgument(std::string_view arg, std::string* out);

// The program (argument 0, which is split without backslash rules and so is only enclosed in
// quotes when it holds a blank or a tab) and the arguments, separated by single blanks.
std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace tessivar::platform
