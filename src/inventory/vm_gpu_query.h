// The virtual machine and display adapter queries: one shell command each, JSON decoded.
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

// The virtual machines, in the order the shell printed them.
VmList GetVmList(Shell& shell);

// The display adapters, in the order the shell printed them.
GpuList GetGpuList(Shell& shell);

// The decoding of the two queries' output, without the shell: a leading UTF-8 byte-order mark
// dropped, blanks trimmed, an array of objects or one object.
VmList DecodeVmList(std::string_view output);
GpuList DecodeGpuList(std::string_view output);

}  // namespace tessivar::inventory
