// The update operation: the driver package written into the Windows partition of the machine's
// own virtual disk, older versions removed there, the disk always dismounted again.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/pgpu_query.h"
#include "inventory/powershell.h"
#include "inventory/records.h"
#include "operations/events.h"
#include "operations/guest_diagnosis.h"
#include "operations/guest_session.h"
#include "operations/guest_store.h"
#include "platform/file_system.h"
#include "platform/hasher.h"
#include "platform/interruption.h"

namespace tessivar::operations {

// Entry 3's refusal of a machine that is not off (Hyper-V holds its disks).
inline constexpr std::string_view kUpdateNotOffLine = "要更新GPU-PV显卡驱动程序的虚拟机没有关机\n";

// The line that refuses an update of `vm` (its name shared, the machine not off), or none: asked
// before the GPU is chosen, and again by UpdateGuest itself.
std::optional<std::string_view> UpdateRefusal(const inventory::VmInfo& vm, bool name_shared);

// Where no GPU is asked for: the line that names the GPU behind the machine's adapter, whose
// package is written.
std::string AdapterGpuLine(const inventory::PGpuInfo& gpu);

// Shows `entries` as a numbered menu; the chosen entry's number from 1, or 0 when input ended.
using ChooseFunction = std::function<std::size_t(const std::vector<std::string>& entries)>;
// Refers to the chosen records and the services; owns nothing.
struct UpdateGuest {
  const inventory::VmInfo& Vm;
  const inventory::PGpuInfo& PGpu;
  inventory::Shell& shell;
  EventSink& events;
  platform::FileSystem& file_system;
  inventory::LowerCaseFunction lower;  // disk paths are compared as Windows compares them
  ChooseFunction choose_partition;     // asked only when several Windows partitions are found
  // Holds an interruption from just before the first mount until the disks are dismounted;
  // none in tests that do not need it.
  platform::Interruption* interruption = nullptr;
  // Set by the caller from NameIsShared: then no command runs.
  bool NameShared = false;
  // Between tries of a disk read; a sleep (cut short by an interruption) when empty.
  PauseFunction pause = {};
  // The bundle's digests for a Linux guest's delivery disk; without it a Linux guest is refused.
  platform::Hasher* hasher = nullptr;

  // For a machine that is off and whose name is its own: the five steps of the update, each
  // with its progress line, then one closing line. Nothing is mounted for an empty package, a
  // machine without a virtual disk file or one of its disks attached on the host already; once
  // anything was mounted, the disks are dismounted on every way out. True when every step
  // succeeded. A machine whose disks hold a Linux partition and no Windows one takes the Linux
  // way (operations/linux_delivery.h) after its disks are dismounted.
  bool Exec() { return Run().done; }
  // The same, with the outcome and its counts (a refusal before the first step: kRefused).
  UpdateOutcome Run();
};

}  // namespace tessivar::operations
