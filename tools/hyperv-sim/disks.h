// The disk cmdlets of the simulated shell: Hyper-V's virtual disk cmdlets (Get-VHD, Mount-VHD,
// Dismount-VHD) and the Storage module's (Get-Disk, Set-Disk, Get-Partition,
// Add-/Remove-PartitionAccessPath), against the host file's `vhds` and the disk agent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmdlets.h"
#include "host.h"
#include "objects.h"

namespace hvsim {

void AddDiskCmdlets(std::vector<CmdletDef>* cmdlets);
bool IsDiskCmdlet(std::string_view canonical_name);

// Runs one: first in the pipeline when `input` is null, else as a stage over it. Errors are
// appended to `errors`; changes go to `host`.
std::vector<PsItem> RunDiskCmdlet(const BoundCommand& c, const std::vector<PsItem>* input,
                                  Host& host, std::vector<ErrorRecord>* errors);

// A machine's hard disk drive as Get-VMHardDiskDrive writes it.
PsObject HardDiskDriveObject(const Json& machine, const Json& drive, std::size_t index,
                             const std::string& computer_name);

}  // namespace hvsim
