// The diagnosis readers.
#include "operations/guest_diagnosis.h"

#include <algorithm>
#include <memory>
#include <set>

#include "base/unicode.h"
#include "fileutil/path.h"

namespace tessivar::operations {
namespace {

using fileutil::JoinPath;

// 256 MiB (256 << 20 = 268435456 bytes), the most of the kernel file that ReadKernelVersion reads.
constexpr std::uint64_t kKernelLimit = std::uint64_t{256} << 20;

// Up to `limit` bytes of the file at `path`.
std::optional<std::string> ReadHead(platform::FileSystem& fs, const std::string& path,
                                    std::uint64_t limit) {
  Result<std::unique_ptr<platform::File>> file = fs.OpenForReading(path);
  if (!file.ok()) return std::nullopt;
  std::string bytes;
  char buffer[1 << 16];
  // Reads in 64 KiB pieces, the last one cut to what the limit leaves: with a limit of 100000, it
  // asks for 65536 bytes, then 34464.
  while (bytes.size() < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - bytes.size()));
    Result<std::size_t> got = (*file)->Read(buffer, want);
    // A failed read drops everything read so far, so the caller gets nothing rather than a partial
    // file.
    if (!got.ok()) return std::nullopt;
    // Zero bytes is the end of the file: a file shorter than the limit comes back whole.
    if (*got == 0) break;
    bytes.append(buffer, *got);
  }
  return bytes;
}

// The guest's own driver-store folders of the same INF and architecture as a package folder:
// the GPU maker's driver installed inside the guest.
std::vector<std::string> MakerDrivers(platform::FileSystem& fs, std::string_view root,
                                      const DriverPackage& package) {
  // The INF parts of the package's folder names; an empty part is left out, so it never matches a
  // guest folder whose part is also empty.
  std::set<std::string> parts;
  for (const std::string& directory : package.directories) {
    if (std::string part = InfPart(fileutil::BaseName(directory)); !part.empty()) {
      parts.insert(std::move(part));
    }
  }
  std::vector<std::string> found;
  Result<std::vector<std::string>> names = fs.ListDirectory(JoinPath(root, kGuestDriverStore));
  // A driver store that cannot be listed gives no maker-driver findings.
  if (!names.ok()) return found;
  for (const std::string& name : *names) {
    if (parts.count(InfPart(name)) != 0) found.push_back(name);
  }
  // Sorted by name, so the findings do not depend on the order of the directory listing.
  std::sort(found.begin(), found.end());
  return found;
}

Finding Of(Finding::Kind kind, std::string subject = {}) {
  // A finding with no versions and zero count and bytes; the callers fill in the fields their kind
  // uses.
  Finding f{kind, std::move(subject), std::nullopt, std::nullopt, 0, 0};
  return f;
}

}  // namespace

bool IsHibernationHeader(std::string_view first_bytes) {
  // A view shorter than four bytes gives a shorter signature, which never equals either
  // four-letter one.
  const std::string_view signature = first_bytes.substr(0, 4);
  return signature == "hibr" || signature == "HIBR";
}

Result<bool> IsHibernated(platform::FileSystem& fs, std::string_view hiberfil_sys) {
  Result<std::unique_ptr<platform::File>> file = fs.OpenForReading(hiberfil_sys);
  if (!file.ok()) {
    // Only a missing file counts as no hibernation; any other open error is returned to the
    // caller.
    if (platform::IsNotFound(file.error())) return false;
    return file.error();
  }
  char head[4] = {};
  std::size_t have = 0;
  // Read may return fewer bytes than asked, so this loops until four bytes are in or the file
  // ends.
  while (have < sizeof head) {
    const Result<std::size_t> got = (*file)->Read(head + have, sizeof head - have);
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    have += *got;
  }
  (void)(*file)->Close();
  return IsHibernationHeader(std::string_view(head, have));
}

std::optional<fileutil::FileVersion> ReadKernelVersion(platform::FileSystem& fs,
                                                       const std::string& path) {
  const std::optional<std::string> bytes = ReadHead(fs, path, kKernelLimit);
  if (!bytes) return std::nullopt;
  return fileutil::ReadPeFileVersion(*bytes);
}

bool GuestHibernated(platform::FileSystem& fs, std::string_view root) {
  const Result<bool> hibernated = IsHibernated(fs, JoinPath(root, kHibernationFile));
  // A read error counts as not hibernated, so it adds no finding.
  return hibernated.ok() && *hibernated;
}

std::vector<Finding> Diagnose(platform::FileSystem& fs, std::string_view root,
                              const DriverPackage& package, const StoreComparison& store,
                              const std::optional<fileutil::FileVersion>& host_kernel) {
  std::vector<Finding> out;
  for (std::string& folder : MakerDrivers(fs, root, package)) {
    out.push_back(Of(Finding::kMakerDriver, std::move(folder)));
  }
  const std::optional<fileutil::FileVersion> guest =
      ReadKernelVersion(fs, JoinPath(root, kGuestKernel));
  // Only the build numbers are compared; a difference in any other version field adds no finding.
  if (guest && host_kernel && guest->build != host_kernel->build) {
    Finding f = Of(Finding::kBuildDiffers);
    f.guest = guest;
    f.host = host_kernel;
    out.push_back(std::move(f));
  }
  for (const GuestFile& file : store.system_files) {
    // Any state other than kSame or kMissing is reported as a differing file.
    if (file.state == GuestFile::kSame) continue;
    out.push_back(Of(file.state == GuestFile::kMissing ? Finding::kSystemFileMissing
                                                       : Finding::kSystemFileDiffers,
                     file.path));
  }
  if (GuestHibernated(fs, root)) out.push_back(Of(Finding::kHibernated));
  // Versions left in the store give one finding, carrying their count and total bytes.
  if (!store.other_versions.empty()) {
    Finding f = Of(Finding::kStaleVersions);
    f.count = store.other_versions.size();
    f.bytes = store.other_versions_bytes;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace tessivar::operations
