// The Windows console: wide-character I/O on a console, bytes unchanged when redirected, and
// the output code page that child shells inherit.
#include <windows.h>

#include <atomic>
#include <string>

#include "base/unicode.h"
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
    const UINT current = ::GetConsoleOutputCP();
    if (current == 0 || current == CP_UTF8) return;  // no console, or nothing to change
    g_saved_output_cp = current;
    ::SetConsoleCtrlHandler(RestoreOnControl, TRUE);
    ::SetConsoleOutputCP(CP_UTF8);
  }

  void RestoreOutputCodePage() override {
    if (const UINT cp = g_saved_output_cp.exchange(0)) ::SetConsoleOutputCP(cp);
  }

 private:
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
