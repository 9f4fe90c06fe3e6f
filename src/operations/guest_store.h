// The guest's driver store read against the host's driver package: what the guest holds of the
// package's drivers and whether each folder and system file is the host's, byte for byte.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "operations/enable_pgpu.h"
#include "platform/file_system.h"
#include "platform/hasher.h"

namespace tessivar::operations {

// Below the root of the guest's Windows partition.
inline constexpr std::string_view kGuestRepository =
    "Windows\\System32\\HostDriverStore\\FileRepository";
inline constexpr std::string_view kGuestSystem32 = "Windows\\System32";
inline constexpr std::string_view kGuestSysWow64 = "Windows\\SysWOW64";

// "<inf>_<arch>_" of a driver-store folder name "<inf>.inf_<arch>_<hash>", in ASCII lower case:
// what the versions of one driver share. Empty for any other name.
std::string InfPart(std::string_view folder_name);

// Where a package's system file goes in the guest, relative to the partition's root.
std::string GuestSystemFile(const SystemFile& file);

// The host's digests, each file hashed once however many guests are compared with it.
class HostDigests {
 public:
  HostDigests(platform::FileSystem& fs, platform::Hasher& hasher) : fs_(fs), hasher_(hasher) {}
  Result<platform::Sha256Digest> Of(const std::string& path);
  platform::FileSystem& file_system() { return fs_; }
  platform::Hasher& hasher() { return hasher_; }

 private:
  platform::FileSystem& fs_;
  platform::Hasher& hasher_;
  std::map<std::string, platform::Sha256Digest> known_;
};

struct GuestFile {
  enum State { kSame, kMissing, kDiffers };
  std::string path;  // relative to the partition's root
  State state = kSame;
};

struct StoreComparison {
  // Every package folder present with the same names, sizes and contents, and every system
  // file the same.
  bool current = false;
  // Package folders that the guest lacks, or holds with other contents (by name).
  std::vector<std::string> missing;
  std::vector<std::string> differing;
  // Guest folders of the same drivers under other names: older (or newer) versions.
  std::vector<std::string> other_versions;
  std::uint64_t other_versions_bytes = 0;
  std::vector<GuestFile> system_files;  // in the package's order

  // No package folder and no other version of its drivers in the guest.
  bool none = false;
};

// Compares the guest's driver store under `root` with `package`. Names are compared as NTFS
// compares them for ASCII (letter case ignored); a guest entry that is a link never counts as
// the same. Reads only. Fails with the first guest or host read error.
Result<StoreComparison> CompareDriverStore(platform::FileSystem& fs, HostDigests& host,
                                           std::string_view root, const DriverPackage& package);

// The files below `path` (or `path` itself, a file) and their bytes, links not followed; what
// cannot be read counts nothing.
struct TreeSize {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};
TreeSize Measure(platform::FileSystem& fs, const std::string& path);

}  // namespace tessivar::operations
