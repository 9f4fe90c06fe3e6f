// The overview's console text: one block per machine, then the machines without an adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "operations/overview.h"

namespace tessivar::printer {

// A machine's state as the overview names it.
std::string StateText(std::int64_t state);

// Sizes for people: one decimal, MB below 1 GB (of 2^20 and 2^30 bytes).
std::string BytesText(std::uint64_t bytes);

// The block of machine `number` (from 1): its name and state, the GPU, the guest's driver
// status, one line per finding and the disks left attached. Each line ends in LF.
std::string MachineBlock(const operations::MachineOverview& machine, std::size_t number);

// A finding's line, without the block's indent and dash.
std::string FindingLine(const operations::Finding& finding);

// An update-all's line for a machine that is off but not written: it could not be checked (the
// reason as its block says it), or its Windows is hibernated.
std::string NotUpdatedLine(const operations::MachineOverview& machine);

// The line that counts the machines without an adapter; "" when there are none.
std::string WithoutAdapterLine(std::size_t count);

}  // namespace tessivar::printer
