// The start-up of a child process that inherits its three standard handles and nothing else: the
// one way the process runner and the console's helper start a program. Windows only.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace tessivar::platform {

// STARTUPINFOEXW with the standard handles and an attribute list
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST) that keeps every other inheritable handle of this process
// out of the child. The handles must be inheritable and stay open until CreateProcessW (with
// bInheritHandles TRUE and EXTENDED_STARTUPINFO_PRESENT) has returned; so must this object.
class ChildStartup {
 public:
  ChildStartup(HANDLE input, HANDLE output, HANDLE error);
  ~ChildStartup();
  ChildStartup(const ChildStartup&) = delete;
  ChildStartup& operator=(const ChildStartup&) = delete;

  // 0 when the list is ready, else the system's error code; failed_step() names the call.
  DWORD error() const { return error_; }
  std::string_view failed_step() const { return failed_step_; }
  STARTUPINFOW* startup() { return &startup_.StartupInfo; }

 private:
  std::vector<unsigned char> storage_;
  HANDLE handles_[3] = {};  // each once: a handle listed twice is no valid list
  std::size_t count_ = 0;
  STARTUPINFOEXW startup_{};
  bool initialized_ = false;
  DWORD error_ = 0;
  std::string_view failed_step_;
};

}  // namespace tessivar::platform
