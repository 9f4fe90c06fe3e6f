// A child program for the process runner's tests: it echoes its arguments, writes to its output
// streams, reads its input, probes a handle and exits as its first argument tells it.
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

bool WriteAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

void Out(std::string_view bytes) { WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE), bytes); }
void Err(std::string_view bytes) { WriteAll(::GetStdHandle(STD_ERROR_HANDLE), bytes); }

unsigned long Number(const wchar_t* text) { return std::wcstoul(text, nullptr, 0); }

// "line:<command line>\n", then "arg:<length>:<bytes>\n" for each argument as the C runtime
// split it, then whether CommandLineToArgvW split it the same way.
void Echo(int argc, wchar_t** argv) {
  Out("line:" + Utf8(::GetCommandLineW()) + "\n");
  for (int i = 0; i < argc; ++i) {
    const std::string arg = Utf8(argv[i]);
    Out("arg:" + std::to_string(arg.size()) + ":" + arg + "\n");
  }
  int count = 0;
  wchar_t** split = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  bool same = split != nullptr && count == argc;
  for (int i = 0; same && i < argc; ++i) same = std::wstring_view(split[i]) == argv[i];
  if (split != nullptr) ::LocalFree(split);
  Out(same ? "argvw:same\n" : "argvw:differs\n");
}

// Byte i of the pattern is i % 251: a lost, doubled or reordered chunk shows.
void Bytes(unsigned long count) {
  std::string chunk;
  for (unsigned long i = 0; i < count;) {
    chunk.clear();
    for (; i < count && chunk.size() < 65536; ++i) chunk.push_back(static_cast<char>(i % 251));
    if (!WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE), chunk)) std::exit(3);
  }
}

void Stdin() {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  const DWORD type = ::GetFileType(in);
  std::size_t total = 0;
  std::string end = "eof";
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, buffer, sizeof buffer, &got, nullptr)) {
      end = "error " + std::to_string(::GetLastError());
      break;
    }
    if (got == 0) break;
    total += got;
  }
  Out("stdin:type=" + std::to_string(type) + " bytes=" + std::to_string(total) + " end=" + end +
      "\n");
}

// Writes to a pipe handle value given by the parent, which only works if it was inherited.
void Probe(const wchar_t* value) {
  const HANDLE h =
      reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(std::wcstoull(value, nullptr, 0)));
  const bool ours = h == ::GetStdHandle(STD_INPUT_HANDLE) ||
                    h == ::GetStdHandle(STD_OUTPUT_HANDLE) || h == ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD flags = 0;
  if (!ours && ::GetHandleInformation(h, &flags) && ::GetFileType(h) == FILE_TYPE_PIPE &&
      WriteAll(h, "leaked")) {
    Out("probe:wrote\n");
  } else {
    Out("probe:none\n");
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view mode = argc > 1 ? argv[1] : L"";
  if (mode == L"echo") {
    Echo(argc, argv);
  } else if (mode == L"bytes" && argc > 2) {
    Bytes(Number(argv[2]));
  } else if (mode == L"stderr" && argc > 2) {
    Err(Utf8(argv[2]));
    if (argc > 3) ::ExitProcess(static_cast<UINT>(Number(argv[3])));
  } else if (mode == L"exit" && argc > 2) {
    // ExitProcess passes all 32 bits on, 0xC0000005 included.
    ::ExitProcess(static_cast<UINT>(Number(argv[2])));
  } else if (mode == L"interleave" && argc > 2) {
    const unsigned long n = Number(argv[2]);
    for (unsigned long i = 0; i < n; ++i) {
      Out("out " + std::to_string(i) + "\n");
      Err("err " + std::to_string(i) + "\n");
    }
  } else if (mode == L"stdin") {
    Stdin();
  } else if (mode == L"probe" && argc > 2) {
    Probe(argv[2]);
  } else if (mode == L"touch" && argc > 2) {
    const HANDLE file = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 4;
    ::CloseHandle(file);
    Out("touched\n");
  } else if (mode == L"zero-write") {
    // A zero-length write between two others: the reader must not take it for the end.
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    Out("before");
    ::Sleep(200);
    DWORD written = 0;
    ::WriteFile(out, "", 0, &written, nullptr);
    ::Sleep(200);
    Out("after");
  } else {
    Err("usage: test_child echo ARGS|bytes N|stderr TEXT [STATUS]|exit STATUS|interleave N|"
        "stdin|probe HANDLE|touch PATH|zero-write\n");
    return 100;
  }
  return 0;
}
