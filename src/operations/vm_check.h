// The read-back after disable and enable: one query of the chosen machine, so that success is
// reported only when the host shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "inventory/powershell.h"
#include "inventory/records.h"

namespace tessivar::operations {

// What the operations set on a machine, as the check reads it back.
struct VmCheck {
  std::vector<std::string> GpuPartitionAdapters;  // the adapters' instance paths
  std::optional<bool> GuestControlledCacheTypes;  // empty when the shell gave null
  std::optional<std::uint64_t> LowMemoryMappedIoSpace;
  std::optional<std::uint64_t> HighMemoryMappedIoSpace;
};

// The values the enable sets (steps 4 to 6).
inline constexpr std::uint64_t kLowMmio = 1ull << 30;    // 1GB
inline constexpr std::uint64_t kHighMmio = 32ull << 30;  // 32GB

// The check's command text: the machine found as the operations' commands find it (its name as
// a pattern of itself), its adapters read through the machine object itself, never by name
// again. Run with width 0.
std::string CheckCommand(const inventory::VmInfo& vm);

// The check's answer. No value: no machine (blank output or an empty array). An error for text
// that is no JSON, several machines, a member missing or of the wrong kind. Keys match exactly,
// else ignoring ASCII letter case. GpuPartitionAdapters may be an array of strings, one string,
// null (no adapter) or Windows PowerShell 5.1's wrapped array {"value": [...], "Count": n};
// the two sizes are JSON integers as written, 0 to 2^64-1.
Result<std::optional<VmCheck>> DecodeCheck(std::string_view output);

// The machine's GPU partition adapters (instance paths), read with the check's query: what entry
// 3 and update take the machine's GPU from. On failure the error's message is the lines that
// say why (the query failed, its answer unreadable, the machine gone).
Result<std::vector<std::string>> ReadGpuAdapters(inventory::Shell& shell,
                                                 const inventory::VmInfo& vm);

// Runs the check once and returns the lines (each ending in LF) that say how the host differs
// from a machine without GPU partition adapters; "" when it matches. A failed or unreadable
// check is a difference too, its output shown.
std::string CheckDisabled(inventory::Shell& shell, const inventory::VmInfo& vm);

// The same for an enabled machine: an adapter of the GPU's instance path (ASCII letter case
// ignored; further adapters are no difference, Hyper-V may allow several) and the three
// settings of steps 4 to 6.
std::string CheckEnabled(inventory::Shell& shell, const inventory::VmInfo& vm,
                         const inventory::PGpuInfo& gpu);

}  // namespace tessivar::operations
