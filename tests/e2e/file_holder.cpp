// A helper for the end-to-end fault tests: holds one file open with no sharing until told to stop.
//
// file_holder <path>: opens the existing file for reading and writing with share mode 0, so that
// every other open of it fails with a sharing violation, writes "held" and a line feed to
// standard output, then waits until standard input gives a byte or ends, and closes the file.
// Exit status 0 after a hold, 2 when the file could not be opened (its error code follows "error").
#include <windows.h>

#include <string>

namespace {

void Out(const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    Out("usage: file_holder PATH\n");
    return 1;
  }
  const HANDLE file = ::CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Out("error " + std::to_string(::GetLastError()) + "\n");
    return 2;
  }
  Out("held\n");
  char byte;
  DWORD got = 0;
  // Any byte, the end of input or a broken pipe: the test is done with the file.
  (void)::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr);
  ::CloseHandle(file);
  return 0;
}
