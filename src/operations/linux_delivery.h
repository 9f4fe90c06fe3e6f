// A Linux guest's delivery disk on the host's side (docs/linux-guests.md): the bundle gathered
// from the host's files, the disk made or found, written while the machine is off and always
// dismounted again; and the disk read back, read-only, for the guest's state.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "inventory/delivery_disk.h"
#include "inventory/powershell.h"
#include "inventory/records.h"
#include "operations/enable_pgpu.h"
#include "operations/events.h"
#include "operations/guest_session.h"
#include "operations/guest_store.h"
#include "operations/linux_diagnosis.h"
#include "platform/file_system.h"

namespace tessivar::operations {

// Where the host keeps the Linux user-mode files: the GPU maker's (and, on older hosts,
// Microsoft's three) in System32\lxss\lib, Microsoft's in the WSL package's lib folder.
inline constexpr std::string_view kLxssLibFolder = "C:\\Windows\\System32\\lxss\\lib";
inline constexpr std::string_view kWslLibFolder = "C:\\Program Files\\WSL\\lib";
// Microsoft's libraries that only WSL brings onto a host.
inline constexpr std::string_view kWslLibraries[] = {"libdxcore.so", "libd3d12.so",
                                                     "libd3d12core.so"};

// The delivery disk's file: "<machine>-tessivar.vhdx" in the folder of the machine's first disk,
// each character that a Windows file name cannot hold (controls, \ / : * ? " < > |, and a
// trailing dot or blank) written as "_".
std::string DeliveryDiskPath(std::string_view first_disk, std::string_view vm_name);

// The bundle as the host's files give it now.
struct HostBundle {
  struct Source {
    std::string host_path;    // the host's file
    std::string bundle_path;  // below the bundle, '/' between folders
    std::uint64_t size = 0;
  };
  inventory::BundleManifest manifest;
  std::string manifest_text;  // WriteBundleManifest's
  std::vector<Source> sources;  // by bundle path
  std::vector<std::string> host_missing;  // of kWslLibraries
  std::uint64_t bytes = 0;
};

// lib/ from the two host folders (WSL's copy of a name wins over lxss's), drivers/<folder>/ from
// the package's driver folders, the versions from the adapter's display driver files, every
// file's size and SHA-256. A host folder that does not exist gives nothing; another failure of
// the shell or a file is an error with the lines to show.
Result<HostBundle> GatherHostBundle(inventory::Shell& shell, HostDigests& digests,
                                    const inventory::PGpuInfo& gpu, const DriverPackage& package);

// The room the disk needs for `bundle`: two bundles side by side while one replaces the other,
// the guest's scripts, and the file system's own, so that an update of the same size never needs
// to grow it. Rounded up to whole MiB; at least the 64 MiB a new disk gets.
std::uint64_t DeliveryDiskSize(std::uint64_t bundle_bytes, std::size_t bundle_files);
// FAT32 as Windows formats it holds at most 32 GiB.
inline constexpr std::uint64_t kDeliveryDiskLimit = std::uint64_t{32} << 30;

// The Linux way of the update, for a machine that is off and whose disks hold a Linux partition
// and no Windows one: the bundle gathered, the delivery disk made and attached the first time
// (found by its path among the machine's drives after that), grown or refused when too small,
// the bundle written beside the old one and renamed into place, the guest's scripts and README,
// the disk dismounted on every way out. Steps 3 to 6 of the update; the outcome's counts are the
// files written.
struct LinuxDelivery {
  const inventory::VmInfo& Vm;
  const inventory::PGpuInfo& PGpu;
  const DriverPackage& package;
  inventory::Shell& shell;
  EventSink& events;
  platform::FileSystem& file_system;
  platform::Hasher& hasher;
  std::string disk_path;  // DeliveryDiskPath
  bool attached = false;  // the disk is among the machine's drives already
  const std::atomic<bool>* flag = nullptr;
  PauseFunction pause;

  void Run(UpdateOutcome* outcome);
};

// What the overview shows of a Linux guest.
struct LinuxGuestView {
  LinuxGuestState state = LinuxGuestState::kNoBundle;
  LinuxGuestFacts facts;
  std::vector<std::string> lines;  // the findings' lines, each ending in a line break
  std::string detail;              // when the disk could not be read: why
  bool unreadable = false;
  std::vector<std::string> left_attached;
};

// Reads the delivery disk at `disk_path` read-only (when `attached`, i.e. among the machine's
// drives) and the host's files for the guest's state and findings; the disk is detached before
// it returns. `firmware_secure_boot` is asked only where the guest's status does not say.
LinuxGuestView ReadLinuxGuest(inventory::Shell& shell, HostDigests& digests,
                              const inventory::VmInfo& vm, const inventory::PGpuInfo& gpu,
                              const DriverPackage& package, const std::string& disk_path,
                              bool attached, const std::atomic<bool>* flag);

}  // namespace tessivar::operations
