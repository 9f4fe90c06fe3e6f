// The host's inventory records. Made by the queries, never changed afterwards; the lists that
// the queries return own them, and menus, operations and links refer to them by pointer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessivar::inventory {

// One virtual machine. Fields named as the shell's properties.
struct VmInfo {
  std::string Name;
  std::int64_t State = 0;  // 3: the machine is off

  friend bool operator==(const VmInfo&, const VmInfo&) = default;
};

inline constexpr std::int64_t kStateOff = 3;

// Lower-cases text as Windows compares names and paths (the platform's Unicode mapping in the
// product).
using LowerCaseFunction = std::string (*)(std::string_view);

// Whether another record of `vms` (not `vm` itself) has `vm`'s name, letter case ignored.
// Hyper-V does not keep names unique and -VMName selects every machine of the name, so a
// command for one such machine would change the others too: every entry that changes a machine
// asks this first.
bool NameIsShared(const std::vector<VmInfo>& vms, const VmInfo& vm, LowerCaseFunction lower);

// One display adapter.
struct GpuInfo {
  std::string Name;
  std::string PNPDeviceID;              // parts separated by "\"
  std::string InstalledDisplayDrivers;  // driver file paths separated by ","

  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

// One partitionable GPU: the properties as the shell printed them, and the link to its
// display adapter.
struct PGpuInfo {
  std::string Name;  // the device instance path
  std::string ValidPartitionCounts;
  std::string PartitionCount;
  std::string TotalVRAM;
  std::string AvailableVRAM;
  std::string MinPartitionVRAM;
  std::string MaxPartitionVRAM;
  std::string OptimalPartitionVRAM;
  std::string TotalEncode;
  std::string AvailableEncode;
  std::string MinPartitionEncode;
  std::string MaxPartitionEncode;
  std::string OptimalPartitionEncode;
  std::string TotalDecode;
  std::string AvailableDecode;
  std::string MinPartitionDecode;
  std::string MaxPartitionDecode;
  std::string OptimalPartitionDecode;
  std::string TotalCompute;
  std::string AvailableCompute;
  std::string MinPartitionCompute;
  std::string MaxPartitionCompute;
  std::string OptimalPartitionCompute;
  std::string CimSession;
  std::string ComputerName;
  std::string IsDeleted;
  // Null when no adapter matched or the adapter query failed. Points into the adapter list
  // held by the same PGpuList.
  const inventory::GpuInfo* GpuInfo = nullptr;
};

// What a query gives: the records and an error; the records are used only without an error.
// Elements of `items` keep their addresses for as long as the list lives (it is only moved).
template <typename T>
struct QueryResult {
  std::vector<T> items;
  std::optional<Error> error;
};

using VmList = QueryResult<VmInfo>;
using GpuList = QueryResult<GpuInfo>;

// The partitionable GPUs together with the adapter records that their links point into.
struct PGpuList {
  std::vector<GpuInfo> adapters;
  std::vector<PGpuInfo> items;
  std::optional<Error> error;
};

}  // namespace tessivar::inventory
