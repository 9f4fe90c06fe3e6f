// An elevation double: the answer to the token query, the arguments, and the relaunches asked for.
#pragma once

#include <string>
#include <vector>

#include "platform/elevation.h"

namespace tessivar::testing {

class FakeElevation : public platform::Elevation {
 public:
  bool elevated = true;
  std::vector<std::string> args = {"C:\\t\\tessivar.exe"};
  struct Relaunch {
    std::string file, parameters, directory;
  };
  std::vector<Relaunch> relaunches;

  bool IsElevated() override { return elevated; }
  std::string ExecutablePath() override { return "C:\\Program Files\\t\\tessivar.exe"; }
  std::string WorkingDirectory() override { return "D:\\work dir"; }
  std::vector<std::string> Arguments() override { return args; }
  void RelaunchElevated(const std::string& file, const std::string& parameters,
                        const std::string& directory) override {
    relaunches.push_back({file, parameters, directory});
  }
};

}  // namespace tessivar::testing
