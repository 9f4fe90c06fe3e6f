// Interruptions from the console (Ctrl+C, Ctrl+Break, the window closed, logoff, shutdown) and
// the stretches of work that must clean up after one before the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessivar::platform {

enum class ControlEvent { kCtrlC, kCtrlBreak, kClose, kLogoff, kShutdown };

// How long a control event is held for a stretch's cleanup. Windows ends the process about 5 s
// after a close, logoff or shutdown event, whatever its handler does, so those stay well inside
// that; Ctrl+C and Ctrl+Break have no such limit, but a write stuck on a dead disk must not keep
// the process for ever.
std::chrono::milliseconds CleanupWait(ControlEvent event);

// The seam the work sees. Begin and End are called on the working thread, in pairs, never nested.
class Interruption {
 public:
  virtual ~Interruption() = default;

  // Opens a stretch of work that an interruption must not cut short. Returns the flag that a
  // control event sets from now on: the work checks it, stops, cleans up and calls End, and the
  // event is held meanwhile (CleanupWait at most) before it ends the process as it ends it
  // anywhere else. When an event has come already, the process is ending and Begin does not
  // return.
  virtual const std::atomic<bool>& Begin() = 0;

  // Closes the stretch. When the flag was set the process is ending, and End does not return.
  virtual void End() = 0;
};

// A stretch over a scope: Begin at construction, End at destruction; nothing without an
// Interruption.
class InterruptibleScope {
 public:
  explicit InterruptibleScope(Interruption* interruption)
      : interruption_(interruption),
        flag_(interruption != nullptr ? &interruption->Begin() : nullptr) {}
  InterruptibleScope(const InterruptibleScope&) = delete;
  InterruptibleScope& operator=(const InterruptibleScope&) = delete;
  ~InterruptibleScope() {
    if (interruption_ != nullptr) interruption_->End();
  }

  // Null without an Interruption.
  const std::atomic<bool>* flag() const { return flag_; }

 private:
  Interruption* interruption_;
  const std::atomic<bool>* flag_;
};

// The rules between the thread that the system runs a control handler on and the working thread,
// without the system: the handler's thread never touches the work, it sets the flag and waits
// until the working thread has closed the stretch, so no cleanup races a write.
class InterruptGate {
 public:
  enum class Hold {
    kNone,       // no stretch was open: the event takes its usual course
    kCleanedUp,  // the stretch was interrupted and has been closed
    kTimedOut,   // the stretch was interrupted and is still open after the wait
  };

  // Working thread. Open returns false, opening nothing, once an event has come: the process is
  // ending. Close returns true when the stretch was interrupted.
  bool Open();
  bool Close();
  const std::atomic<bool>& flag() const { return flag_; }

  // Handler thread, for each event: inside a stretch, sets the flag and waits until the stretch
  // is closed or `wait` has passed. Any number of events may wait at once.
  Hold Interrupt(std::chrono::milliseconds wait);

 private:
  std::mutex mutex_;
  std::condition_variable closed_;
  bool open_ = false;
  bool ending_ = false;  // an event has come: no stretch opens after it
  std::atomic<bool> flag_{false};
};

}  // namespace tessivar::platform
