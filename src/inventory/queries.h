// The three inventory queries, each one shell command.
#pragma once

#include <string_view>

#include "inventory/powershell.h"
#include "inventory/records.h"

namespace tessivar::inventory {

inline constexpr std::string_view kVmListCommand =
    "Get-VM | Select-Object -Property Name,State | ConvertTo-Json";
inline constexpr std::string_view kGpuListCommand =
    "Get-WmiObject -Class Win32_VideoController | Select-Object -Property "
    "Name,PNPDeviceID,InstalledDisplayDrivers | ConvertTo-Json";
inline constexpr std::string_view kPGpuListCommand = "Get-VMHostPartitionableGpu";

// The virtual machines, in the order the shell printed them.
VmList GetVmList(Shell& shell);

// The display adapters, in the order the shell printed them.
GpuList GetGpuList(Shell& shell);

// Lower-cases text for the linking of GPUs to adapters; the platform's Unicode mapping.
using LowerCaseFunction = std::string (*)(std::string_view);

// The partitionable GPUs, each linked to the adapter whose device ID its name contains.
PGpuList GetVMHostPGpu(Shell& shell, LowerCaseFunction lower);

}  // namespace tessivar::inventory
