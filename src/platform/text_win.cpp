// Unicode lower-casing by the system's own tables, and the system directory.
#include <windows.h>

#include "platform/win_error.h"
#include "platform/windows_services.h"

namespace tessivar::platform {

std::string LowerCase(std::string_view text) {
  std::wstring wide = Widen(text);
  if (wide.empty()) return {};
  // The invariant locale: no language-specific rules (a Turkish dotless i, say) for device IDs.
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(),
                                static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return std::string(text);
  std::wstring lower(static_cast<std::size_t>(n), L'\0');
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(),
                      static_cast<int>(wide.size()), lower.data(), n, nullptr, nullptr, 0) != n) {
    return std::string(text);
  }
  return Narrow(lower);
}

std::string SystemDirectory() {
  wchar_t buffer[MAX_PATH + 1];
  const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return {};
  return Narrow(std::wstring_view(buffer, n));
}

}  // namespace tessivar::platform
