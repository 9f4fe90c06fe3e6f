// A helper for the end-to-end tests: runs a program as a user who is not elevated.
//
// run_limited <program> [arguments...]: starts <program> with the linked token of this process's
// own token (the filtered token that an administrator's programs get under UAC, which reports
// TokenElevation 0), its command line the rest of this one's exactly as written, sharing this
// process's standard handles; waits for it and ends with its exit status. Exit status 255 and a
// line on standard error when the token or the start fails.
#include <windows.h>

#include <string>

namespace {

int Failed(const char* what) {
  const std::string line = std::string("run_limited: ") + what + " failed, error " +
                           std::to_string(::GetLastError()) + "\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()),
              &written, nullptr);
  return 255;
}

// This process's command line after its own program name and the blanks that follow it.
const wchar_t* Rest(const wchar_t* line) {
  if (*line == L'"') {
    ++line;
    while (*line != L'\0' && *line != L'"') ++line;
    if (*line == L'"') ++line;
  } else {
    while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return Failed("usage: run_limited PROGRAM [ARGUMENTS...];");
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &own))
    return Failed("OpenProcessToken");
  TOKEN_LINKED_TOKEN linked{};
  DWORD length = 0;
  if (!::GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &length)) {
    return Failed("GetTokenInformation(TokenLinkedToken)");
  }
  HANDLE primary = nullptr;
  if (!::DuplicateTokenEx(linked.LinkedToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                          TokenPrimary, &primary)) {
    return Failed("DuplicateTokenEx");
  }
  std::wstring command_line = Rest(::GetCommandLineW());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessAsUserW(primary, argv[1], command_line.data(), nullptr, nullptr, TRUE, 0,
                              nullptr, nullptr, &startup, &process)) {
    return Failed("CreateProcessAsUserW");
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 255;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(primary);
  ::CloseHandle(linked.LinkedToken);
  ::CloseHandle(own);
  return static_cast<int>(status);
}
