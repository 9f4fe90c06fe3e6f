// Elevation query and the "runas" relaunch.
#include <windows.h>

#include "platform/command_line.h"
#include "platform/win_error.h"
#include "platform/windows_services.h"

namespace tessivar::platform {
namespace {

class SystemElevation final : public Elevation {
 public:
  bool IsElevated() override {
    // The current process token's pseudo-handle (GetCurrentProcessToken): neither opened nor
    // closed.
    const HANDLE token = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4));
    DWORD value = 0;
    DWORD length = 0;
    if (!::GetTokenInformation(token, TokenElevation, &value, sizeof value, &length)) return false;
    return length == sizeof value && value != 0;
  }

  std::string ExecutablePath() override {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (n == 0) return {};
      if (n < path.size()) {
        path.resize(n);
        return Narrow(path);
      }
      if (path.size() >= 32768) return {};
      path.resize(path.size() * 2);
    }
  }

  std::string WorkingDirectory() override {
    const DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
    if (needed == 0) return {};
    std::wstring dir(needed, L'\0');
    const DWORD n = ::GetCurrentDirectoryW(needed, dir.data());
    if (n == 0 || n >= needed) return {};
    dir.resize(n);
    return Narrow(dir);
  }

  std::vector<std::string> Arguments() override {
    // Split as CommandLineToArgvW splits, without linking shell32: it would load user32 and
    // gdi32 into every start of a console program that never shows a window.
    std::vector<std::string> args;
    for (const std::wstring& arg : SplitCommandLine(std::wstring_view(::GetCommandLineW()))) {
      args.push_back(Narrow(arg));
    }
    return args;
  }

  void RelaunchElevated(const std::string& file, const std::string& parameters,
                        const std::string& directory) override {
    // shell32 only for the relaunch, and only the system's copy of it; left loaded, as the
    // shell may still be working for the call when it returns and the process ends next.
    const HMODULE shell32 =
        ::LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shell32 == nullptr) return;
    using ShellExecuteWFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
    const auto shell_execute = reinterpret_cast<ShellExecuteWFn>(
        reinterpret_cast<void*>(::GetProcAddress(shell32, "ShellExecuteW")));
    if (shell_execute != nullptr) {
      const std::wstring wfile = Widen(file);
      const std::wstring wparams = Widen(parameters);
      const std::wstring wdir = Widen(directory);
      shell_execute(nullptr, L"runas", wfile.c_str(), wparams.c_str(), wdir.c_str(),
                    SW_SHOWNORMAL);
    }
  }
};

}  // namespace

std::unique_ptr<Elevation> CreateSystemElevation() { return std::make_unique<SystemElevation>(); }

}  // namespace tessivar::platform
