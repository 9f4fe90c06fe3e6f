// The elevation seam: the process token's elevation, the facts a relaunch needs, and the
// "runas" relaunch itself.
#pragma once

#include <string>
#include <vector>

namespace tessivar::platform {

class Elevation {
 public:
  virtual ~Elevation() = default;

  // True only when the token query succeeds with a 4-byte non-zero TokenElevation answer.
  virtual bool IsElevated() = 0;

  // The program's own full path and the working directory; empty when unavailable.
  virtual std::string ExecutablePath() = 0;
  virtual std::string WorkingDirectory() = 0;

  // The process arguments as the Windows command-line rules split them, argument 0 first.
  virtual std::vector<std::string> Arguments() = 0;

  // ShellExecuteW(nullptr, "runas", file, parameters, directory, SW_SHOWNORMAL); the result is
  // not reported.
  virtual void RelaunchElevated(const std::string& file, const std::string& parameters,
                                const std::string& directory) = 0;
};

}  // namespace tessivar::platform
