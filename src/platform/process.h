// The process seam: starting one program, feeding it nothing and collecting what it prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessivar::platform {

struct ProcessOutput {
  std::string output;  // standard output and standard error, interleaved as written
  std::uint32_t exit_code = 0;
};

struct LaunchOptions {
  // The child starts a process group of its own (CREATE_NEW_PROCESS_GROUP), which has Ctrl+C
  // turned off: a Ctrl+C at the console then reaches only this process, so that the child's
  // work (a disk being attached or detached) is not cut off in the middle. It still shares the
  // console, its code page included; Ctrl+Break and a closed console still reach it.
  bool own_process_group = false;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // Runs `program`, found along PATH only, with `args` (not including the program itself),
  // standard input the null device, standard output and standard error one pipe; waits for
  // it to end. An error means that it could not be found or started: it names the program
  // and the cause. Flushing pending output of our own is the caller's business.
  virtual Result<ProcessOutput> Run(std::string_view program, const std::vector<std::string>& args,
                                    const LaunchOptions& options) = 0;

  Result<ProcessOutput> Run(std::string_view program, const std::vector<std::string>& args) {
    return Run(program, args, LaunchOptions{});
  }
};

}  // namespace tessivar::platform
