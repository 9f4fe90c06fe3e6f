// Every machine's guest drivers at a glance: for each machine with a GPU partition adapter, the
// GPU behind it, whether the guest's driver store holds the package that enable would build for
// that GPU now, and the diagnosis, read from the guest's disk without starting it. The result is
// data, for the console's text and for a JSON writer alike.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "fileutil/pe_version.h"
#include "inventory/pgpu_query.h"
#include "inventory/powershell.h"
#include "inventory/records.h"
#include "operations/guest_diagnosis.h"
#include "operations/linux_delivery.h"
#include "platform/file_system.h"
#include "platform/hasher.h"
#include "platform/interruption.h"

namespace tessivar::operations {

struct MachineOverview {
  enum Status {
    kCurrent,    // every package folder and system file as the host's
    kStale,      // the guest holds other versions (Held) or misses part of the package
    kNoPackage,  // nothing of the package's drivers in the guest
    kUnchecked,  // see Reason
  };
  enum Reason {
    kNone,
    kNotOff,           // running, saved or paused: Hyper-V holds its disk
    kUnknownGpu,       // no partitionable GPU of the adapter's instance path
    kEmptyPackage,     // the host has no driver files for the GPU
    kNoDisk,           // no hard drive at all
    kPassThroughOnly,  // only pass-through disks
    kAttached,         // a disk file is attached on the host
    kNoWindows,        // no Windows partition on the disks
    kBitLocker,        // the Windows partition is BitLocker-locked
    kUnreadable,       // a disk could not be attached or read: Detail says why
  };

  inventory::VmInfo Vm;
  std::size_t Index = 0;                     // its place in Overview::All
  std::string InstancePath;                  // the (first) adapter's
  const inventory::PGpuInfo* Gpu = nullptr;  // the partitionable GPU it names, or none
  Status GuestStatus = kUnchecked;
  Reason UncheckedReason = kNone;
  std::string Detail;             // lines, for kUnreadable, kNoWindows and kAttached
  std::vector<std::string> Held;  // kStale: the guest's folders of the same drivers
  std::vector<Finding> Findings;
  std::vector<std::string> LeftAttached;  // disks whose dismount failed
  // A Linux guest (a Linux partition, no Windows one): its delivery disk's state. GuestStatus
  // then says what an update would do: kNoPackage (no bundle), kStale (the disk's bundle is not
  // the host's files), kCurrent, kUnchecked (unreadable).
  std::optional<LinuxGuestView> Linux;

  bool Hibernated() const;
  // What an update-all would write: off, checked, and not current.
  bool NeedsUpdate() const;
};

struct Overview {
  inventory::PGpuList Gpus;               // what the machines' Gpu pointers point into
  std::vector<MachineOverview> Machines;  // in the machine list's order
  // Every machine, with an adapter or not: what a name must be unique among.
  std::vector<inventory::VmInfo> All;
  std::size_t WithoutAdapter = 0;
  std::optional<fileutil::FileVersion> HostKernel;
  std::optional<Error> error;  // a query failed: nothing else is set
  bool interrupted = false;
};

struct OverviewServices {
  inventory::Shell& shell;
  platform::FileSystem& file_system;
  platform::Hasher& hasher;
  inventory::LowerCaseFunction lower;
  std::string host_kernel;  // the host's ntoskrnl.exe; empty: no build comparison
  // Held from the first mount until every disk is detached; none in tests that do not need it.
  platform::Interruption* interruption = nullptr;
};

// The label of a GPU as the GPU menu shows it.
std::string GpuLabel(const inventory::PGpuInfo& gpu);

// Reads the overview: two queries for all machines (inventory/overview_query.h), the GPU query,
// the registry query once per GPU in use, then the disks of every machine with an adapter that
// is off attached read-only together (one guest disk session, a group per machine), read and
// detached together; a machine whose disk arrived offline beside the others' is read alone
// after them. `each` is called with every machine's entry, in order, once all are read. After
// an interruption every disk is detached, nothing is passed to `each`, `interrupted` is
// called, and the process ends as the interruption ends it.
Overview GetOverview(OverviewServices& services,
                     const std::function<void(const MachineOverview&)>& each,
                     const std::function<void()>& interrupted = {});

}  // namespace tessivar::operations
