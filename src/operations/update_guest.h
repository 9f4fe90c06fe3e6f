// The update operation: the driver package written into the Windows partition of the machine's
// own virtual disk, older versions removed there, the disk always dismounted again.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/pgpu_query.h"
#include "inventory/powershell.h"
#include "inventory/records.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/interruption.h"

namespace tessivar::operations {

// Below the root of the guest's Windows partition.
inline constexpr std::string_view kGuestRepository =
    "Windows\\System32\\HostDriverStore\\FileRepository";
inline constexpr std::string_view kGuestSystem32 = "Windows\\System32";
inline constexpr std::string_view kGuestSysWow64 = "Windows\\SysWOW64";

// The temporary names in the guest: a copy being written, a folder moved aside while its
// replacement is renamed into place, and an old version being removed.
inline constexpr std::string_view kNewSuffix = ".tessivar-new";
inline constexpr std::string_view kOldSuffix = ".tessivar-old";
inline constexpr std::string_view kGoneSuffix = ".tessivar-del";

// Shows `entries` as a numbered menu; the chosen entry's number from 1, or 0 when input ended.
using ChooseFunction = std::function<std::size_t(const std::vector<std::string>& entries)>;
// Waits `milliseconds` between two tries of a shell command.
using PauseFunction = std::function<void(int milliseconds)>;

// The pauses before each further try of a disk read or access path that failed: Mount-VHD can
// return before Windows has the disk and its volumes ready. About 10 s in all.
inline constexpr int kRetryPausesMs[] = {500, 1000, 2000, 3000, 3500};

// Runs `run` until it succeeds, at most once more per pause in kRetryPausesMs, pausing with
// `pause` before each further try; stops early when `stop` says so. The last result.
inventory::ShellResult RetryWhileFailing(const std::function<inventory::ShellResult()>& run,
                                         const PauseFunction& pause,
                                         const std::function<bool()>& stop);

// Whether a volume holds a hibernated Windows: the first four bytes of `hiberfil_sys` (read
// through `fs`) are "hibr" or "HIBR", as ntfs-3g reads them. A missing or shorter file, "wake"
// (the system resumed from it) or zeros are no hibernation.
Result<bool> IsHibernated(platform::FileSystem& fs, std::string_view hiberfil_sys);

// `message` (a file operation's error, which names the path) with guest paths as the guest sees
// them: `root` (the access-path folder of its Windows partition) as C:, and a temporary copy by
// the name it is written for.
std::string GuestPaths(std::string_view message, std::string_view root);

// "<inf>_<arch>_" of a driver-store folder name "<inf>.inf_<arch>_<hash>", in ASCII lower case:
// what the versions of one driver share. Empty for any other name.
std::string InfPart(std::string_view folder_name);

// Refers to the chosen records and the services; owns nothing.
struct UpdateGuest {
  const inventory::VmInfo& Vm;
  const inventory::PGpuInfo& PGpu;
  inventory::Shell& shell;
  platform::Console& console;
  platform::FileSystem& file_system;
  inventory::LowerCaseFunction lower;  // disk paths are compared as Windows compares them
  ChooseFunction choose_partition;     // asked only when several Windows partitions are found
  // Holds an interruption from just before the first mount until the disks are dismounted;
  // none in tests that do not need it.
  platform::Interruption* interruption = nullptr;
  // Set by the caller from NameIsShared: then no command runs.
  bool NameShared = false;
  // Between tries of a disk read; a sleep (cut short by an interruption) when empty.
  PauseFunction pause;

  // For a machine that is off and whose name is its own: the five steps of the update, each
  // with its progress line, then one closing line. Nothing is mounted for an empty package, a
  // machine without a virtual disk file or one of its disks attached on the host already; once
  // anything was mounted, the disks are dismounted on every way out. True when the update was
  // done whole.
  bool Exec();
};

}  // namespace tessivar::operations
