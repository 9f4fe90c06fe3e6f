// The two queries that describe every machine at once: states, adapters and hard drives in one
// call, the virtual disk files behind them in one more, both through the machine objects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "inventory/disk_query.h"
#include "inventory/records.h"

namespace tessivar::inventory {

// A copy of this text is in the simulated shell (tools/hyperv-sim/overview.cpp): change both.
// Each machine's adapters and drives are read from the machine object itself ($_), never by its
// name, which another machine may share or which a pattern could widen. Width 0.
inline constexpr std::string_view kMachinesCommand =
    "Get-VM | Select-Object -Property Name,State,"
    "@{Name='GpuPartitionAdapters';Expression={@(Get-VMGpuPartitionAdapter -VM $_ | "
    "Select-Object -ExpandProperty InstancePath)}},"
    "@{Name='HardDrives';Expression={@(Get-VMHardDiskDrive -VM $_ | "
    "Select-Object -ExpandProperty Path)}},"
    "@{Name='PassThroughDrives';Expression={@(Get-VMHardDiskDrive -VM $_ | "
    "Where-Object { $null -ne $_.DiskNumber } | Select-Object -ExpandProperty Path)}} | "
    "ConvertTo-Json";

// Every machine's virtual disk files (leaves of checkpoint chains), as the update's Q2 reads one
// machine's; pass-through drives have none. Width 0.
inline constexpr std::string_view kMachineDisksCommand =
    "Get-VM | Select-Object -Property VMId | Get-VHD | Select-Object -Property "
    "Path,VhdType,ParentPath,Attached,DiskNumber | ConvertTo-Json";

// One machine as kMachinesCommand gives it, in the machine list's order.
struct MachineRecord {
  VmInfo Vm;
  std::vector<std::string> GpuPartitionAdapters;  // instance paths
  std::vector<std::string> HardDrives;            // drive paths, pass-through drives included
  std::vector<std::string> PassThroughDrives;     // the paths of the drives with a disk number
};

// The answer of kMachinesCommand: blank output is no machine, one object one machine, null
// elements of the array none. Name (a text) and State (a whole number) are required; the three
// lists may be null, one text, an array of texts or Windows PowerShell 5.1's wrapped array; a null
// drive is skipped, a null adapter is one whose instance path is empty (its GPU unknown). Keys match exactly, else ignoring ASCII
// letter case. Anything else fails the whole answer with a "json: ..." message.
Result<std::vector<MachineRecord>> DecodeMachines(std::string_view output);

}  // namespace tessivar::inventory
