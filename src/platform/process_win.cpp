// The Windows process runner: a program found along PATH, null input, one pipe for its output.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_start_win.h"
#include "platform/command_line.h"
#include "platform/unique_handle_win.h"
#include "platform/win_error.h"
#include "platform/windows_services.h"

namespace tessivar::platform {
namespace {

// CreateProcessW takes at most this many characters of command line, its terminator included.
constexpr std::size_t kMaxCommandLine = 32767;
constexpr DWORD kReadChunk = 64 * 1024;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Only "X:\..." and "\\server\..." name one place whatever the working directory is; a
// relative PATH entry would let the working directory in through the back door.
bool IsAbsolute(std::wstring_view path) {
  if (path.size() >= 3 && path[1] == L':' && IsSeparator(path[2])) return true;
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

std::wstring Join(std::wstring_view dir, std::wstring_view name) {
  std::wstring path(dir);
  if (!path.empty() && !IsSeparator(path.back())) path.push_back(L'\\');
  path.append(name);
  return path;
}

// PATH entries are separated by ';'; an entry may be enclosed in double quotes, which also
// protect a ';' inside it.
std::vector<std::wstring> SplitPath(std::wstring_view value) {
  std::vector<std::wstring> entries;
  std::wstring entry;
  bool quoted = false;
  for (const wchar_t c : value) {
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      entries.push_back(std::move(entry));
      entry.clear();
    } else {
      entry.push_back(c);
    }
  }
  entries.push_back(std::move(entry));
  return entries;
}

std::wstring EnvironmentVariable(const wchar_t* name) {
  std::wstring value;
  for (DWORD size = 256;;) {
    value.resize(size);
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), size);
    if (n == 0) return {};  // unset or empty
    if (n < size) {
      value.resize(n);
      return value;
    }
    size = n;  // too small: n is the size needed, terminator included
  }
}

Result<std::wstring> CurrentDirectory(const std::string& what) {
  std::wstring dir;
  for (DWORD size = MAX_PATH;;) {
    dir.resize(size);
    const DWORD n = ::GetCurrentDirectoryW(size, dir.data());
    if (n == 0) return LastError(what + ": working directory");
    if (n < size) {
      dir.resize(n);
      return dir;
    }
    size = n;
  }
}

Result<std::wstring> FullPath(const std::wstring& path, const std::string& what) {
  std::wstring full;
  for (DWORD size = MAX_PATH;;) {
    full.resize(size);
    const DWORD n = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (n == 0) return LastError(what + ": " + Narrow(path));
    if (n < size) {
      full.resize(n);
      return full;
    }
    size = n;
  }
}

bool IsFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

struct FileIdentity {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Two paths name the same file when volume serial number and file index agree; the path text
// says nothing (case, short names, links, drive letters mapped onto one another).
Result<FileIdentity> Identity(const std::wstring& path, const std::string& what) {
  const UniqueFile file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return LastError(what + ": open " + Narrow(path));
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return LastError(what + ": identify " + Narrow(path));
  }
  return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The full path of `name` in the first absolute PATH entry that holds a file of that name. The
// name is taken as it stands: no PATHEXT extensions are tried.
Result<std::wstring> FindOnPath(const std::wstring& name, const std::string& what) {
  for (const std::wstring& dir : SplitPath(EnvironmentVariable(L"PATH"))) {
    if (!IsAbsolute(dir)) continue;
    const std::wstring candidate = Join(dir, name);
    if (IsFile(candidate)) return FullPath(candidate, what);
  }
  return Error{what + ": not found along PATH", ERROR_FILE_NOT_FOUND};
}

// CreateProcessW is given the full path, so it never searches; but a program of the same name
// in the working directory is what a search by the system would have run first, and is taken
// as planted: refused unless it is the very file found along PATH.
Status CheckWorkingDirectory(const std::wstring& name, const std::wstring& found,
                             const std::string& what) {
  Result<std::wstring> cwd = CurrentDirectory(what);
  if (!cwd) return cwd.error();
  const std::wstring local = Join(*cwd, name);
  const DWORD attributes = ::GetFileAttributesW(local.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Ok();
    return WinError(what + ": check " + Narrow(local), code);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Ok();  // cannot be run
  Result<FileIdentity> local_id = Identity(local, what);
  if (!local_id) return local_id.error();
  Result<FileIdentity> found_id = Identity(found, what);
  if (!found_id) return found_id.error();
  if (*local_id == *found_id) return Ok();
  return Error{what + ": the working directory holds another " + Narrow(name) + " (" +
                   Narrow(local) + ") than the one found along PATH (" + Narrow(found) + ")",
               ERROR_ACCESS_DENIED};
}

Result<std::wstring> ResolveProgram(std::string_view program, const std::string& what) {
  const std::wstring name = Widen(program);
  if (name.empty() || name.find_first_of(L"\\/:") != std::wstring::npos) {
    return Error{what + ": not a bare program name; programs are looked up along PATH only",
                 ERROR_INVALID_NAME};
  }
  Result<std::wstring> found = FindOnPath(name, what);
  if (!found) return found;
  if (Status checked = CheckWorkingDirectory(name, *found, what); !checked) {
    return checked.error();
  }
  return found;
}

// Some of the system's messages for a failed start name the file as "%1" (inserts are not
// expanded): the path goes there, or in front.
Error StartError(const std::string& what, const std::wstring& path, DWORD code) {
  std::string message = SystemMessage(code);
  const std::string file = Narrow(path);
  if (const std::size_t at = message.find("%1"); at != std::string::npos) {
    message.replace(at, 2, file);
  } else {
    message = file + ": " + message;
  }
  return Error{what + ": " + message, code};
}

// A read that returns no bytes is a zero-length write by the child, unless the writer is gone.
bool WriterGone(HANDLE read_end) {
  return !::PeekNamedPipe(read_end, nullptr, 0, nullptr, nullptr, nullptr);
}

class SystemProcessLauncher final : public ProcessLauncher {
 public:
  using ProcessLauncher::Run;
  Result<ProcessOutput> Run(std::string_view program, const std::vector<std::string>& args,
                            const LaunchOptions& options) override {
    const std::string what = "start " + std::string(program);
    for (const std::string& arg : args) {
      if (arg.find('\0') != std::string::npos) {
        return Error{what + ": an argument holds a NUL character", ERROR_INVALID_PARAMETER};
      }
    }
    Result<std::wstring> path = ResolveProgram(program, what);
    if (!path) return path.error();
    std::wstring command_line = Widen(BuildCommandLine(Narrow(*path), args));
    if (command_line.size() >= kMaxCommandLine) {
      return Error{what + ": the command line is longer than " +
                       std::to_string(kMaxCommandLine - 1) + " characters",
                   ERROR_FILENAME_EXCED_RANGE};
    }

    // Both pipe ends start non-inheritable; only the child's end is made inheritable, and the
    // handle list below keeps every other inheritable handle of this process out of the child.
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    if (!::CreatePipe(&read_raw, &write_raw, nullptr, kReadChunk)) {
      return LastError(what + ": create pipe");
    }
    UniqueFile read_end(read_raw);
    UniqueFile write_end(write_raw);
    if (!::SetHandleInformation(write_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return LastError(what + ": share pipe");
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueFile null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                        nullptr));
    if (!null_input) return LastError(what + ": open NUL");

    ChildStartup startup(null_input.get(), write_end.get(), write_end.get());
    if (startup.error() != 0) {
      return WinError(what + ": " + std::string(startup.failed_step()), startup.error());
    }
    PROCESS_INFORMATION info{};
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
    if (options.own_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
    if (!::CreateProcessW(path->c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                          nullptr, nullptr, startup.startup(), &info)) {
      return StartError(what, *path, ::GetLastError());
    }
    const UniqueKernelHandle process(info.hProcess);
    UniqueKernelHandle thread(info.hThread);
    thread.reset();
    // With our copy of the write end closed, the read ends once the child (and anything it
    // handed the pipe on to) has closed it.
    write_end.reset();
    null_input.reset();

    ProcessOutput result;
    std::vector<char> buffer(kReadChunk);
    std::optional<Error> read_error;
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(read_end.get(), buffer.data(), kReadChunk, &got, nullptr)) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_BROKEN_PIPE) read_error = WinError(what + ": read output", code);
        break;
      }
      if (got == 0) {
        if (WriterGone(read_end.get())) break;
        continue;
      }
      result.output.append(buffer.data(), got);
    }
    // Closed before the wait, so that a child still writing after a read failure gets an
    // error instead of blocking on a full pipe.
    read_end.reset();

    if (::WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) {
      return LastError(what + ": wait");
    }
    if (read_error) return *read_error;
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(process.get(), &exit_code)) return LastError(what + ": exit code");
    result.exit_code = exit_code;
    return result;
  }
};

}  // namespace

std::unique_ptr<ProcessLauncher> CreateSystemProcessLauncher() {
  return std::make_unique<SystemProcessLauncher>();
}

}  // namespace tessivar::platform
