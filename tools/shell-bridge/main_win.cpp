// powershell.exe of the shell bridge: hands its argument vector to the service on the Linux side,
// which runs it on the real PowerShell engine, and gives back that run's output and exit status.
//
// Wire format (every integer a 32-bit big-endian unsigned number; a frame is a length, then that
// many bytes):
//   request:  frame(token), frame(argument count, 4 bytes), one frame per argument (UTF-8)
//   response: frame(output bytes), frame(exit status, 4 bytes)
#include <windows.h>
#include <winsock2.h>
// ws2tcpip.h needs the definitions of windows.h.
#include <ws2tcpip.h>

#include <cstdint>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_line.h"

namespace {

// The command line holds at most 32767 UTF-16 units, three UTF-8 bytes each at worst; the output
// is refused past this size so that a broken or hostile peer cannot make us allocate at will.
constexpr std::uint32_t kMaxArgumentBytes = 3 * 32768;
constexpr std::uint32_t kMaxOutputBytes = 256u << 20;
constexpr std::uint32_t kMaxTokenBytes = 256;

std::string Utf8(const wchar_t* s) {
  const int n = static_cast<int>(std::wcslen(s));
  if (n == 0) return {};
  // Flags 0: an unpaired surrogate becomes U+FFFD, as .NET decodes it on the other side.
  const int size = WideCharToMultiByte(CP_UTF8, 0, s, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, s, n, out.data(), size, nullptr, nullptr);
  return out;
}

void WriteAll(HANDLE h, const char* data, std::size_t size) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (size > 0) {
    const DWORD chunk = size > (1u << 20) ? (1u << 20) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(h, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

int Fail(const std::string& message) {
  const std::string line = "shell-bridge: " + message + "\r\n";
  WriteAll(GetStdHandle(STD_ERROR_HANDLE), line.data(), line.size());
  return 1;
}

std::optional<std::wstring> Env(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), n));
  return value;
}

bool EqualsIgnoreCase(const wchar_t* a, const wchar_t* b) {
  return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

// One TCP connection to the service; closed when it goes out of scope.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }

  bool Connect(std::uint16_t port) {
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s_ == INVALID_SOCKET) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Loopback only: the service is on this machine and is reached nowhere else.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(s_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }

  bool Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::size_t left = bytes.size() - done;
      const int chunk = left > (1u << 20) ? (1 << 20) : static_cast<int>(left);
      const int n = send(s_, bytes.data() + done, chunk, 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool Receive(char* data, std::size_t size) {
    while (size > 0) {
      const int chunk = size > (1u << 20) ? (1 << 20) : static_cast<int>(size);
      const int n = recv(s_, data, chunk, 0);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool ReceiveNumber(std::uint32_t* value) {
    unsigned char b[4];
    if (!Receive(reinterpret_cast<char*>(b), 4)) return false;
    *value = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
             (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    return true;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

void AppendNumber(std::string* out, std::uint32_t v) {
  out->push_back(static_cast<char>(v >> 24));
  out->push_back(static_cast<char>(v >> 16));
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

void AppendFrame(std::string* out, const std::string& bytes) {
  AppendNumber(out, static_cast<std::uint32_t>(bytes.size()));
  out->append(bytes);
}

int Run() {
  // Split as CommandLineToArgvW splits, without loading shell32 (and user32) into every call.
  const std::vector<std::wstring> argv =
      tessivar::platform::SplitCommandLine(std::wstring_view(GetCommandLineW()));
  const int argc = static_cast<int>(argv.size());
  if (argc != 4 || !EqualsIgnoreCase(argv[1].c_str(), L"-NoProfile") ||
      !EqualsIgnoreCase(argv[2].c_str(), L"-NonInteractive")) {
    return Fail("expected exactly the arguments -NoProfile -NonInteractive <command text>, got " +
                std::to_string(argc - 1) + " argument(s)");
  }
  std::vector<std::string> args;
  for (const std::wstring& arg : argv) args.push_back(Utf8(arg.c_str()));
  for (const std::string& a : args) {
    if (a.size() > kMaxArgumentBytes) return Fail("an argument is longer than the command line");
  }

  const std::optional<std::wstring> port_text = Env(L"TESSIVAR_BRIDGE_PORT");
  const std::optional<std::wstring> token_text = Env(L"TESSIVAR_BRIDGE_TOKEN");
  if (!port_text || !token_text) {
    return Fail("TESSIVAR_BRIDGE_PORT and TESSIVAR_BRIDGE_TOKEN must name the service");
  }
  wchar_t* end = nullptr;
  const unsigned long port = std::wcstoul(port_text->c_str(), &end, 10);
  if (port_text->empty() || *end != L'\0' || port == 0 || port > 65535) {
    return Fail("TESSIVAR_BRIDGE_PORT is not a port number");
  }
  const std::string token = Utf8(token_text->c_str());
  if (token.empty() || token.size() > kMaxTokenBytes)
    return Fail("TESSIVAR_BRIDGE_TOKEN is unusable");

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return Fail("cannot start Winsock");
  std::string request;
  AppendFrame(&request, token);
  AppendNumber(&request, 4);
  AppendNumber(&request, static_cast<std::uint32_t>(args.size()));
  for (const std::string& a : args) AppendFrame(&request, a);

  std::string output;
  std::uint32_t status = 0;
  {
    Connection conn;
    if (!conn.Connect(static_cast<std::uint16_t>(port))) {
      return Fail("cannot reach the service on 127.0.0.1:" + std::to_string(port));
    }
    if (!conn.Send(request)) return Fail("the service closed the connection");
    std::uint32_t size = 0;
    if (!conn.ReceiveNumber(&size)) return Fail("the service refused the call or went away");
    if (size > kMaxOutputBytes) return Fail("the service sent an output of absurd length");
    output.resize(size);
    std::uint32_t status_size = 0;
    if (!conn.Receive(output.data(), output.size()) || !conn.ReceiveNumber(&status_size) ||
        status_size != 4 || !conn.ReceiveNumber(&status)) {
      return Fail("the service's answer was cut off");
    }
  }
  WSACleanup();
  WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), output.data(), output.size());
  return static_cast<int>(status);
}

}  // namespace

int wmain() { return Run(); }
