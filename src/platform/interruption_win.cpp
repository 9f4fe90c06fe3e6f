// The console control handler: an event during a stretch of work is held until the work has
// cleaned up, and then, as every other event, left to the handlers registered before this one
// (the console's code page restore) and to the system's, which ends the process.
#include <windows.h>

#include <optional>

#include "platform/windows_services.h"

namespace tessivar::platform {
namespace {

// The gate of the one instance, for the handler, which Windows calls on a thread of its own.
std::atomic<InterruptGate*> g_gate{nullptr};

std::optional<ControlEvent> EventOf(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      return ControlEvent::kCtrlC;
    case CTRL_BREAK_EVENT:
      return ControlEvent::kCtrlBreak;
    case CTRL_CLOSE_EVENT:
      return ControlEvent::kClose;
    case CTRL_LOGOFF_EVENT:
      return ControlEvent::kLogoff;
    case CTRL_SHUTDOWN_EVENT:
      return ControlEvent::kShutdown;
    default:
      return std::nullopt;
  }
}

BOOL WINAPI OnControl(DWORD type) {
  InterruptGate* gate = g_gate;
  const std::optional<ControlEvent> event = EventOf(type);
  if (gate != nullptr && event) (void)gate->Interrupt(CleanupWait(*event));
  return FALSE;
}

// The handler's thread is ending the process; the working thread must do nothing more.
[[noreturn]] void WaitForTheEnd() {
  for (;;) ::Sleep(INFINITE);
}

class SystemInterruption final : public Interruption {
 public:
  SystemInterruption() {
    g_gate = &gate_;
    ::SetConsoleCtrlHandler(OnControl, TRUE);
  }
  ~SystemInterruption() override {
    ::SetConsoleCtrlHandler(OnControl, FALSE);
    g_gate = nullptr;
  }

  const std::atomic<bool>& Begin() override {
    if (!gate_.Open()) WaitForTheEnd();
    return gate_.flag();
  }

  void End() override {
    if (gate_.Close()) WaitForTheEnd();
  }

 private:
  InterruptGate gate_;
};

}  // namespace

std::unique_ptr<Interruption> CreateSystemInterruption() {
  return std::make_unique<SystemInterruption>();
}

}  // namespace tessivar::platform
