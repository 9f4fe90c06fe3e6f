// Why a guest would fail with the host's GPU, read from its disk without starting it: one more
// reader of the mounted Windows partition, beside the driver store's comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fileutil/pe_version.h"
#include "operations/enable_pgpu.h"
#include "operations/guest_store.h"
#include "platform/file_system.h"

namespace tessivar::operations {

inline constexpr std::string_view kGuestDriverStore =
    "Windows\\System32\\DriverStore\\FileRepository";
inline constexpr std::string_view kGuestKernel = "Windows\\System32\\ntoskrnl.exe";
inline constexpr std::string_view kHibernationFile = "hiberfil.sys";

struct Finding {
  enum Kind {
    kMakerDriver,        // subject: the guest's own driver-store folder of the same INF
    kBuildDiffers,       // guest and host: the two kernels' file versions
    kSystemFileMissing,  // subject: the guest file, relative to the partition's root
    kSystemFileDiffers,
    kHibernated,
    kStaleVersions,  // count and bytes
  };
  Kind kind;
  std::string subject;
  std::optional<fileutil::FileVersion> guest;
  std::optional<fileutil::FileVersion> host;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};

// True for the first bytes of a hibernation file that holds a hibernated system: "hibr" or
// "HIBR", as ntfs-3g reads them. "wake" (the system resumed from it) or zeros are none.
bool IsHibernationHeader(std::string_view first_bytes);

// Whether a volume holds a hibernated Windows: IsHibernationHeader of the first four bytes of
// `hiberfil_sys` (read through `fs`). A missing or shorter file is no hibernation.
Result<bool> IsHibernated(platform::FileSystem& fs, std::string_view hiberfil_sys);

// The file version of the Windows kernel at `path` (read whole, at most 256 MiB); nothing when
// it cannot be read or holds no version.
std::optional<fileutil::FileVersion> ReadKernelVersion(platform::FileSystem& fs,
                                                       const std::string& path);

// Whether the guest's Windows partition at `root` is hibernated (its hiberfil.sys); false when
// that cannot be read.
bool GuestHibernated(platform::FileSystem& fs, std::string_view root);

// The findings for the guest at `root`, in this order: the maker's driver, a differing build
// (only when both versions are known and their build numbers differ), each system file missing
// or different, hibernation, the other versions left. Reads only; what cannot be read gives no
// finding.
std::vector<Finding> Diagnose(platform::FileSystem& fs, std::string_view root,
                              const DriverPackage& package, const StoreComparison& store,
                              const std::optional<fileutil::FileVersion>& host_kernel);

}  // namespace tessivar::operations
