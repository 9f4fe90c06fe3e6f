// The platform-free rules of interruptions: how long an event is held, and the gate between the
// control handler's thread and the working thread.
#include "platform/interruption.h"

namespace tessivar::platform {

std::chrono::milliseconds CleanupWait(ControlEvent event) {
  switch (event) {
    case ControlEvent::kClose:
    case ControlEvent::kLogoff:
    case ControlEvent::kShutdown:
      return std::chrono::milliseconds(3000);
    case ControlEvent::kCtrlC:
    case ControlEvent::kCtrlBreak:
      break;
  }
  return std::chrono::milliseconds(10000);
}

bool InterruptGate::Open() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (ending_) return false;
  open_ = true;
  return true;
}

bool InterruptGate::Close() {
  bool interrupted;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    interrupted = flag_.load();
  }
  closed_.notify_all();
  return interrupted;
}

InterruptGate::Hold InterruptGate::Interrupt(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  ending_ = true;
  if (!open_) return Hold::kNone;
  flag_ = true;
  return closed_.wait_for(lock, wait, [this] { return !open_; }) ? Hold::kCleanedUp
                                                                 : Hold::kTimedOut;
}

}  // namespace tessivar::platform
