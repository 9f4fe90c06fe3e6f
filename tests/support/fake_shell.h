// A scripted Shell: answers commands in order and records what it was asked.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "inventory/powershell.h"

namespace tessivar::testing {

class FakeShell : public inventory::Shell {
 public:
  struct Call {
    std::string command;
    std::int64_t width;
    bool own_process_group = false;
  };

  // Queues the answer to the next command that has no answer yet.
  void Answer(std::string output, std::optional<Error> error = std::nullopt) {
    answers_.push_back({std::move(output), std::move(error)});
  }
  void Fail(std::string output, std::uint32_t status = 1) {
    Answer(std::move(output), Error{inventory::ExitStatusText(status), status});
  }

  using inventory::Shell::Run;
  inventory::ShellResult Run(std::string_view command, std::int64_t width,
                             const platform::LaunchOptions& options) override {
    calls_.push_back({std::string(command), width, options.own_process_group});
    if (answers_.empty()) return {"", std::nullopt};  // unscripted: success, no output
    inventory::ShellResult r = std::move(answers_.front());
    answers_.pop_front();
    return r;
  }

  const std::vector<Call>& calls() const { return calls_; }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.command);
    return out;
  }

 private:
  std::deque<inventory::ShellResult> answers_;
  std::vector<Call> calls_;
};

}  // namespace tessivar::testing
