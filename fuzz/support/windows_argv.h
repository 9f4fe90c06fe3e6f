// Reference splitting of a Windows command line into arguments, as CommandLineToArgvW and the
// C runtime do it, to check the quoting of platform::BuildCommandLine without Windows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessivar::fuzz {

enum class ArgvRules {
  // shell32's CommandLineToArgvW: inside quotes, "" gives a quote and ends the quoted part.
  // The platform's own SplitCommandLine, which the Windows tests hold to the system's.
  kCommandLineToArgvW,
  // The C runtime's start-up code (since Visual C++ 2008, and the UCRT): inside quotes, ""
  // gives a quote and the quoted part goes on.
  kCRuntime,
};

// The arguments of `line`, program first. The program is split without backslash rules: up to
// the next quote when it begins with one, else up to the first blank or tab. The text is UTF-8:
// every delimiter is ASCII and no byte of a multi-byte sequence is, so splitting the bytes is
// splitting the UTF-16 text. An empty line gives one empty program (the real function gives
// the module's path instead).
std::vector<std::string> SplitCommandLine(std::string_view line, ArgvRules rules);

}  // namespace tessivar::fuzz
