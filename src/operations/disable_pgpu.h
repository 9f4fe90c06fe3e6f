// The disable operation: the machine's GPU partition adapters removed.
#pragma once

#include <string>

#include "inventory/powershell.h"
#include "inventory/records.h"
#include "platform/console.h"

namespace tessivar::operations {

// The removal command for a machine: its name as a pattern of itself, in a literal.
std::string RemoveAdapterCommand(const inventory::VmInfo& vm);

// Refers to the chosen record and the services; owns nothing.
struct DisablePGpu {
  const inventory::VmInfo& Vm;
  inventory::Shell& shell;
  platform::Console& console;

  // Removes the adapters of a machine that is off; the shell's result is never shown.
  void Exec();
};

}  // namespace tessivar::operations
