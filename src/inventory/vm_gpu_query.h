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

// The virtual machines, in the order the shell printed them. Runs kVmListCommand once with
// width 0; a shell error comes back with an empty list, its output unread.
VmList GetVmList(Shell& shell);

// The display adapters, in the order the shell printed them; runs kGpuListCommand like
// GetVmList.
GpuList GetGpuList(Shell& shell);

// The decoding of the two queries' output, without the shell: a leading UTF-8 byte-order mark
// dropped, blanks trimmed, then an array of objects when the first byte is "[", else one
// object.
//  - A syntax error (empty text included) gives an empty list.
//  - Keys match fields exactly, else ignoring ASCII letter case; other keys are ignored, null
//    leaves a field empty, and the later of two equal keys wins.
//  - A value of the wrong kind leaves its field empty and makes the error, the first such
//    mismatch being the one reported; State takes only a whole number in 64-bit range as
//    written (not 3.0, 3e0 or "3"). In the array form every element still gives a record (a
//    non-object one with all fields empty), except a null element, which is skipped; in the
//    one-object form a mismatch leaves the list empty, and null gives one empty record.
VmList DecodeVmList(std::string_view output);
GpuList DecodeGpuList(std::string_view output);

}  // namespace tessivar::inventory
