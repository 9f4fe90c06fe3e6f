// The partitionable GPU query: the shell's list view read into records, each linked to its
// display adapter.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/powershell.h"
#include "inventory/records.h"

namespace tessivar::inventory {

inline constexpr std::string_view kPGpuListCommand = "Get-VMHostPartitionableGpu";

// A text property of the list view and the record field it fills.
struct PGpuTextField {
  std::string_view key;
  std::string PGpuInfo::*member;
};

// The 26 text properties in record order; keys are matched byte for byte.
inline constexpr PGpuTextField kPGpuTextFields[] = {
    {"Name", &PGpuInfo::Name},
    {"ValidPartitionCounts", &PGpuInfo::ValidPartitionCounts},
    {"PartitionCount", &PGpuInfo::PartitionCount},
    {"TotalVRAM", &PGpuInfo::TotalVRAM},
    {"AvailableVRAM", &PGpuInfo::AvailableVRAM},
    {"MinPartitionVRAM", &PGpuInfo::MinPartitionVRAM},
    {"MaxPartitionVRAM", &PGpuInfo::MaxPartitionVRAM},
    {"OptimalPartitionVRAM", &PGpuInfo::OptimalPartitionVRAM},
    {"TotalEncode", &PGpuInfo::TotalEncode},
    {"AvailableEncode", &PGpuInfo::AvailableEncode},
    {"MinPartitionEncode", &PGpuInfo::MinPartitionEncode},
    {"MaxPartitionEncode", &PGpuInfo::MaxPartitionEncode},
    {"OptimalPartitionEncode", &PGpuInfo::OptimalPartitionEncode},
    {"TotalDecode", &PGpuInfo::TotalDecode},
    {"AvailableDecode", &PGpuInfo::AvailableDecode},
    {"MinPartitionDecode", &PGpuInfo::MinPartitionDecode},
    {"MaxPartitionDecode", &PGpuInfo::MaxPartitionDecode},
    {"OptimalPartitionDecode", &PGpuInfo::OptimalPartitionDecode},
    {"TotalCompute", &PGpuInfo::TotalCompute},
    {"AvailableCompute", &PGpuInfo::AvailableCompute},
    {"MinPartitionCompute", &PGpuInfo::MinPartitionCompute},
    {"MaxPartitionCompute", &PGpuInfo::MaxPartitionCompute},
    {"OptimalPartitionCompute", &PGpuInfo::OptimalPartitionCompute},
    {"CimSession", &PGpuInfo::CimSession},
    {"ComputerName", &PGpuInfo::ComputerName},
    {"IsDeleted", &PGpuInfo::IsDeleted},
};
static_assert(std::size(kPGpuTextFields) == 26);

// Reads the list view, "Key : value" lines in blocks that begin with a Name line. Never fails:
// lines that fit no rule are passed over. A line without a colon continues the value before it;
// after a Name line it extends that record's Name.
std::vector<PGpuInfo> ParsePGpuList(std::string_view output);

// Links each GPU to the last adapter, in list order, whose PNPDeviceID ("\" read as "#") occurs
// in the GPU's Name, letter case ignored. Adapters without a PNPDeviceID take no part: the empty
// text occurs in every name and would displace a real match.
void LinkPGpus(std::vector<PGpuInfo>& gpus, const std::vector<GpuInfo>& adapters,
               LowerCaseFunction lower);

// The partitionable GPU whose instance path is `path`, ASCII letter case ignored; null when none.
const PGpuInfo* GpuOfAdapter(const PGpuList& gpus, std::string_view path);

// The GPU behind a machine's GPU partition adapters (their instance paths, in Hyper-V's order):
// the one rule by which entry 3, update and update --all take a machine's GPU from the machine.
struct AdapterGpu {
  std::size_t adapters = 0;
  const PGpuInfo* first = nullptr;  // the first adapter's GPU; null when the host lists none
  std::string first_path;           // the first adapter's instance path; empty without one

  // The GPU that an update of this machine takes without asking: that of its only adapter,
  // when the host lists it. With none, several or an unknown one, the user is asked.
  const PGpuInfo* Only() const { return adapters == 1 ? first : nullptr; }
};
AdapterGpu GpuOfAdapters(const PGpuList& gpus, const std::vector<std::string>& instance_paths);

// Runs the GPU query, then the adapter query (also when no GPU was found; never when the GPU
// query failed), and links the two. On an adapter query error the GPUs come back unlinked with
// that error.
PGpuList GetVMHostPGpu(Shell& shell, LowerCaseFunction lower);

}  // namespace tessivar::inventory
