// One run's report: what was asked, how it ended, the machine and the GPU, the overview, each
// update's outcome and the lines shown. Filled as the run goes (the recorder below takes the
// events); the JSON documents (src/json) are made from it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inventory/records.h"
#include "operations/events.h"
#include "operations/overview.h"
#include "platform/console.h"
#include "printer/console_printer.h"

namespace tessivar::report {

// A GPU as the GPU menu numbers and labels it.
struct GpuEntry {
  std::int64_t number = 0;  // from 1
  std::string name;
  std::string instance_path;
};

// What several hosts compare between nodes, for each GPU of the overview in its order.
struct GpuFacts {
  std::optional<std::int64_t> partition_count;  // none when the host gave no whole number
  std::vector<std::string> driver_packages;     // the driver folders' names
};

// One machine's update in an update-all, keyed by the machine's name. A machine that is off but
// was not written, since the overview could not check it or found it hibernated, is one too: its
// guest is not known to be current, so it counts as failed.
struct MachineUpdate {
  std::string name;
  operations::UpdateOutcome outcome;  // not done when not written
  bool written = true;
  operations::MachineOverview::Reason unchecked = operations::MachineOverview::kNone;
  bool hibernated = false;
};

struct RunReport {
  std::string command;  // "enable", "status", ...; empty for a command line that was not understood
  int status = 0;       // the exit status
  bool all = false;     // update --all
  bool ran = false;     // past the usage, version and elevation checks: the command's members
  bool asks_gpu = false;  // enable and update name a GPU (null when not found)
  std::optional<inventory::VmInfo> machine;
  std::optional<GpuEntry> gpu;
  std::optional<operations::Overview> overview;  // status and update --all
  std::vector<GpuFacts> gpu_facts;               // one for each of the overview's GPUs
  std::vector<MachineUpdate> updates;
  std::size_t skipped = 0;         // update --all: machines with an adapter that are not off
  std::vector<std::string> lines;  // as a redirected run prints them, without line breaks

  std::size_t Updated() const;
  std::size_t Failed() const { return updates.size() - Updated(); }
};

// The lines of `text` without their line breaks: LF, or the CR LF of the shell's own output that
// the operations pass on.
std::vector<std::string> SplitLines(std::string_view text);

// Takes every event into the report's lines, as a printer without a console prints them (never a
// redraw of the progress line), and passes it on to `live` (the printer of the run's console).
class Recorder final : public operations::EventSink {
 public:
  Recorder(RunReport& report, operations::EventSink& live)
      : report_(report), live_(live), printer_(text_, false) {}
  void Separator() override {
    Both([](EventSink& s) { s.Separator(); });
  }
  void StepStarted(std::string_view step) override {
    Both([&](EventSink& s) { s.StepStarted(step); });
  }
  void StepFailed(std::string_view step, operations::FailureKind kind,
                  std::string_view detail) override {
    Both([&](EventSink& s) { s.StepFailed(step, kind, detail); });
  }
  void Progress(std::uint64_t bytes, std::uint64_t total_bytes, std::uint64_t files,
                std::uint64_t total_files) override {
    live_.Progress(bytes, total_bytes, files, total_files);
  }
  void ProgressEnded() override { live_.ProgressEnded(); }
  void Note(std::string_view lines) override {
    Both([&](EventSink& s) { s.Note(lines); });
  }
  void Outcome(const operations::UpdateOutcome& outcome) override {
    Both([&](EventSink& s) { s.Outcome(outcome); });
  }

  // Moves the lines recorded so far into the report: call it when the run's events have ended.
  void Flush();

 private:
  // The recorded text: a console that is none.
  class Text final : public platform::Console {
   public:
    void Write(std::string_view text) override { text_.append(text); }
    Result<std::size_t> Read(char*, std::size_t) override { return std::size_t{0}; }
    void UseUtf8OutputCodePage() override {}
    void RestoreOutputCodePage() override {}
    std::string Take() { return std::exchange(text_, {}); }

   private:
    std::string text_;
  };

  template <typename F>
  void Both(F&& f) {
    f(live_);
    f(printer_);
  }

  RunReport& report_;
  operations::EventSink& live_;
  Text text_;
  printer::ConsolePrinter printer_;
};

}  // namespace tessivar::report
