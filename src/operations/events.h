// What an operation tells about its run: steps started and failed, progress, notes and the
// outcome. The operations make no console text of their own framing; a printer
// (src/printer) turns the events into the console's lines, a recorder (src/report) into a run's
// report. One sink per run; the calls come in the order things happen, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::operations {

// Why a step failed: what a script or a later front end may act on.
enum class FailureKind {
  kShell,        // a shell command failed or answered what cannot be read: its output follows
  kRefused,      // the machine or its disks do not allow the step (not off, attached, none)
  kFile,         // a file operation on the machine's disk or the package failed
  kInterrupted,  // Ctrl+C, Ctrl+Break or a console close
  kCheck,        // the machine read back differs from what the steps set
  kNoChoice,     // a choice that was needed was not made
};

// The outcome of one update of a machine's disk, with its counts.
struct UpdateOutcome {
  bool done = false;
  bool interrupted = false;
  bool left_mounted = false;  // a disk stays attached on the host
  bool linux_guest = false;   // a Linux guest's delivery disk was written, not a driver store
  std::size_t packages_written = 0;
  std::size_t files_written = 0;
  std::size_t old_removed = 0;
  std::size_t recovered = 0;
  std::optional<FailureKind> failure;  // the first failed step's kind
  int failed_step = 0;                 // its number, 0 when none failed
  bool Changed() const { return packages_written + files_written + old_removed + recovered > 0; }
};

class EventSink {
 public:
  virtual ~EventSink() = default;

  // The separator line that opens an operation or a part of it.
  virtual void Separator() = 0;
  // A step begins; `step` is its label, "[1] 正在查找虚拟机的磁盘".
  virtual void StepStarted(std::string_view step) = 0;
  // The step failed: `detail` is the shell's output or the lines that say why, each ending in a
  // line break.
  virtual void StepFailed(std::string_view step, FailureKind kind, std::string_view detail) = 0;
  // Bytes and files written so far, of the totals; ProgressEnded when the writing stops.
  virtual void Progress(std::uint64_t bytes, std::uint64_t total_bytes, std::uint64_t files,
                        std::uint64_t total_files) = 0;
  virtual void ProgressEnded() = 0;
  // Whole lines that tell something on the way (skipped disks, a choice's menu, a summary).
  virtual void Note(std::string_view lines) = 0;
  // The update's outcome: the printer makes its closing line from the counts.
  virtual void Outcome(const UpdateOutcome& outcome) = 0;
};

}  // namespace tessivar::operations
