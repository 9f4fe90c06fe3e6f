// The child's start-up with its handle list.
#include "platform/child_start_win.h"

#include <algorithm>

namespace tessivar::platform {

ChildStartup::ChildStartup(HANDLE input, HANDLE output, HANDLE error) {
  for (HANDLE h : {input, output, error}) {
    if (std::find(handles_, handles_ + count_, h) == handles_ + count_) handles_[count_++] = h;
  }
  startup_.StartupInfo.cb = sizeof startup_;
  startup_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup_.StartupInfo.hStdInput = input;
  startup_.StartupInfo.hStdOutput = output;
  startup_.StartupInfo.hStdError = error;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // asks for the size
  storage_.resize(size);
  auto* const list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    error_ = ::GetLastError();
    failed_step_ = "attribute list";
    return;
  }
  initialized_ = true;
  // Read by CreateProcessW: the array is a member for that reason.
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                   count_ * sizeof(HANDLE), nullptr, nullptr)) {
    error_ = ::GetLastError();
    failed_step_ = "handle list";
    return;
  }
  startup_.lpAttributeList = list;
}

ChildStartup::~ChildStartup() {
  if (initialized_) {
    ::DeleteProcThreadAttributeList(
        reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
  }
}

}  // namespace tessivar::platform
