// The Windows console: wide-character I/O on a console, bytes unchanged when redirected, and
// the output code page that child shells inherit.
#include <windows.h>

#include <atomic>
#include <string>

#include "base/unicode.h"
#include "platform/child_start_win.h"
#include "platform/unique_handle_win.h"
#include "platform/win_error.h"
#include "platform/windows_services.h"

namespace tessivar::platform {
namespace {

// WriteConsoleW is given at most this many bytes of UTF-8 at a time.
constexpr std::size_t kWriteChunk = 8192;

// The code page to restore; 0 when nothing was changed. Read by the control handler, which
// Windows runs on a thread of its own.
std::atomic<UINT> g_saved_output_cp{0};

BOOL WINAPI RestoreOnControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (const UINT cp = g_saved_output_cp.exchange(0)) ::SetConsoleOutputCP(cp);
      break;
    default:
      break;
  }
  return FALSE;  // let the default handler end the process
}

class SystemConsole final : public Console {
 public:
  explicit SystemConsole(DWORD output)
      : out_(::GetStdHandle(output)), in_(::GetStdHandle(STD_INPUT_HANDLE)) {
    DWORD mode;
    out_is_console_ = out_ != nullptr && out_ != INVALID_HANDLE_VALUE &&
                      ::GetConsoleMode(out_, &mode) != 0;
    in_is_console_ = in_ != nullptr && in_ != INVALID_HANDLE_VALUE &&
                     ::GetConsoleMode(in_, &mode) != 0;
  }

  ~SystemConsole() override { RestoreOutputCodePage(); }

  bool IsConsole() const override { return out_is_console_; }

  void Write(std::string_view text) override {
    if (out_ == nullptr || out_ == INVALID_HANDLE_VALUE) return;
    if (!out_is_console_) {
      WriteBytes(text);
      return;
    }
    // A character split between two writes is carried over, so it is never shown as U+FFFD.
    std::string pending = std::move(carry_);
    carry_.clear();
    pending.append(text);
    const std::size_t tail = IncompleteUtf8Tail(pending);
    carry_ = pending.substr(pending.size() - tail);
    pending.resize(pending.size() - tail);
    std::string_view rest = pending;
    while (!rest.empty()) {
      std::size_t n = rest.size() < kWriteChunk ? rest.size() : kWriteChunk;
      n -= IncompleteUtf8Tail(rest.substr(0, n));
      const std::wstring wide = Widen(rest.substr(0, n));
      rest.remove_prefix(n);
      const wchar_t* p = wide.data();
      DWORD left = static_cast<DWORD>(wide.size());
      while (left > 0) {
        DWORD written = 0;
        if (!::WriteConsoleW(out_, p, left, &written, nullptr) || written == 0) return;
        p += written;
        left -= written;
      }
    }
  }

  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    if (size == 0) return std::size_t{0};
    if (in_ == nullptr || in_ == INVALID_HANDLE_VALUE) return std::size_t{0};
    if (in_is_console_) return ReadConsole(buffer, size);
    DWORD got = 0;
    const DWORD want = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    if (!::ReadFile(in_, buffer, want, &got, nullptr)) {
      const DWORD code = ::GetLastError();
      // The writer of a pipe has gone: that is the end of input, not a failure.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
      return WinError("read standard input", code);
    }
    return static_cast<std::size_t>(got);
  }

  void UseUtf8OutputCodePage() override {
    UINT current = ::GetConsoleOutputCP();
    if (current == 0) current = AttachWindowlessConsole();
    if (current == 0 || current == CP_UTF8) return;  // no console to be had, or nothing to change
    g_saved_output_cp = current;
    ::SetConsoleCtrlHandler(RestoreOnControl, TRUE);
    ::SetConsoleOutputCP(CP_UTF8);
  }

  void RestoreOutputCodePage() override {
    if (const UINT cp = g_saved_output_cp.exchange(0)) ::SetConsoleOutputCP(cp);
  }

 private:
  // Started without a console (a service, a detached process), each shell would write in the
  // OEM code page, and on Windows get a console window of its own. Instead the tool attaches to
  // a console without a window that a short-lived helper gets (cmd.exe started with
  // CREATE_NO_WINDOW, reading commands from a pipe that is closed once attached, so it ends),
  // sets that console to UTF-8 and lets the shells inherit it. The console is the tool's alone, so
  // its code page is never restored; none of this touches the standard handles. Under Wine a
  // process started from Unix without a terminal holds a stand-in console that FreeConsole drops
  // (on Windows FreeConsole without a console does nothing), and AllocConsole would need a
  // display for its window. Returns the code page then in use, 0 when no console could be had.
  static UINT AttachWindowlessConsole() {
    const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE kept[3];
    for (int i = 0; i < 3; ++i) kept[i] = ::GetStdHandle(ids[i]);
    wchar_t system[MAX_PATH];
    const UINT len = ::GetSystemDirectoryW(system, MAX_PATH);
    if (len == 0 || len >= MAX_PATH - 16) return 0;
    const std::wstring cmd = std::wstring(system, len) + L"\\cmd.exe";
    std::wstring line = L"\"" + cmd + L"\" /d /q";  // /d: no AutoRun commands
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    if (!::CreatePipe(&read_raw, &write_raw, &inheritable, 0)) return 0;
    UniqueFile read_end(read_raw);
    UniqueFile write_end(write_raw);
    ::SetHandleInformation(write_end.get(), HANDLE_FLAG_INHERIT, 0);
    UniqueFile null_out(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                      nullptr));
    if (!null_out) return 0;
    // The helper inherits its input's read end and the null device alone.
    ChildStartup startup(read_end.get(), null_out.get(), null_out.get());
    PROCESS_INFORMATION info{};
    const bool started =
        startup.error() == 0 &&
        ::CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, TRUE,
                         CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                         startup.startup(), &info);
    if (!started) return 0;
    const UniqueKernelHandle process(info.hProcess);
    const UniqueKernelHandle thread(info.hThread);
    ::FreeConsole();
    // The helper's console exists once it has started: tried for up to 2 s.
    bool attached = false;
    for (int i = 0; i < 100 && !attached; ++i) {
      attached = ::AttachConsole(info.dwProcessId) != 0;
      if (!attached && ::WaitForSingleObject(process.get(), 20) == WAIT_OBJECT_0) break;
    }
    write_end.reset();  // end of the helper's input: it ends
    if (!attached) {
      ::TerminateProcess(process.get(), 1);
      return 0;
    }
    for (int i = 0; i < 3; ++i) ::SetStdHandle(ids[i], kept[i]);
    ::SetConsoleOutputCP(CP_UTF8);
    return ::GetConsoleOutputCP();
  }

  void WriteBytes(std::string_view text) {
    while (!text.empty()) {
      DWORD written = 0;
      const DWORD n = text.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(text.size());
      if (!::WriteFile(out_, text.data(), n, &written, nullptr) || written == 0) return;
      text.remove_prefix(written);
    }
  }

  Result<std::size_t> ReadConsole(char* buffer, std::size_t size) {
    while (input_.empty()) {
      if (input_ended_) return std::size_t{0};
      wchar_t wide[1024];
      std::size_t have = 0;
      if (high_surrogate_ != 0) wide[have++] = high_surrogate_;
      high_surrogate_ = 0;
      DWORD got = 0;
      if (!::ReadConsoleW(in_, wide + have, static_cast<DWORD>(1024 - have), &got, nullptr)) {
        return LastError("read console input");
      }
      if (got == 0) return std::size_t{0};
      // Ctrl+Z at the start of a read is the console's end of input.
      if (wide[have] == 0x1A) {
        input_ended_ = true;
        return std::size_t{0};
      }
      have += got;
      // Keep a trailing high surrogate until its partner arrives with the next read.
      if (wide[have - 1] >= 0xD800 && wide[have - 1] <= 0xDBFF) high_surrogate_ = wide[--have];
      input_ = Narrow(std::wstring_view(wide, have));
    }
    const std::size_t n = input_.size() < size ? input_.size() : size;
    input_.copy(buffer, n);
    input_.erase(0, n);
    return n;
  }

  HANDLE out_;
  HANDLE in_;
  bool out_is_console_ = false;
  bool in_is_console_ = false;
  std::string carry_;   // incomplete UTF-8 sequence of the last write
  std::string input_;   // console input converted but not yet handed out
  wchar_t high_surrogate_ = 0;
  bool input_ended_ = false;
};

}  // namespace

std::unique_ptr<Console> CreateSystemConsole() {
  return std::make_unique<SystemConsole>(STD_OUTPUT_HANDLE);
}

std::unique_ptr<Console> CreateSystemErrorConsole() {
  return std::make_unique<SystemConsole>(STD_ERROR_HANDLE);
}

}  // namespace tessivar::platform
