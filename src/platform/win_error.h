// Windows error values and wide/UTF-8 text at the API boundary. Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace tessivar::platform {

// The system's message for `code` (FormatMessageW, inserts ignored, trailing CR LF and blanks
// trimmed); "error N" when the system has none.
std::string SystemMessage(DWORD code);

// An Error for `code`: "<what>: <system message>", with the code kept.
Error WinError(std::string_view what, DWORD code);

// WinError of GetLastError(); call it right after the call that failed.
Error LastError(std::string_view what);

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

}  // namespace tessivar::platform
