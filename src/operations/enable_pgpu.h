// The enable operation: six configuration steps, then the driver package.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "inventory/powershell.h"
#include "inventory/records.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/interruption.h"

namespace tessivar::operations {

// The driver folder, relative to the working directory.
inline constexpr std::string_view kDriverFolder = "driver\\HostDriverStore\\FileRepository";

// The six command texts, in step order: every inventory value as a literal, an empty resource
// value written as nothing.
std::array<std::string, 6> EnableCommands(const inventory::VmInfo& vm,
                                          const inventory::PGpuInfo& gpu);

// Refers to the chosen records and the services; owns nothing.
struct EnablePGpu {
  const inventory::VmInfo& Vm;
  const inventory::PGpuInfo& PGpu;
  inventory::Shell& shell;
  platform::Console& console;
  platform::FileSystem& file_system;
  // Holds an interruption of the driver package build until the package is removed; none in
  // tests that do not need it.
  platform::Interruption* interruption = nullptr;

  // For a machine that is off: the six steps, stopping at the first failure of steps 2 to 6
  // with the shell's output shown; the driver package after step 6 has succeeded.
  void Exec();

  // The directories to gather: for each existing driver file, its package folder right below a
  // FileRepository folder, or else its parent directory; first-seen order, no exact duplicates.
  std::vector<std::string> FindDriver();

  // Builds the driver folder from FindDriver's directories and prints the outcome. An
  // interruption stops the copy, which then fails as any failed copy does.
  void Driver();
};

}  // namespace tessivar::operations
