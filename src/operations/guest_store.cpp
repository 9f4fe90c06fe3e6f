// The comparison of a guest's driver store with the host's package, through the file-system
// seam only: it runs on a mounted guest and on a tree in memory alike.
#include "operations/guest_store.h"

#include <algorithm>
#include <memory>
#include <set>

#include "base/unicode.h"
#include "fileutil/path.h"

namespace tessivar::operations {
namespace {

using fileutil::BaseName;
using fileutil::JoinPath;

Result<platform::Sha256Digest> DigestOf(platform::FileSystem& fs, platform::Hasher& hasher,
                                        const std::string& path) {
  Result<std::unique_ptr<platform::File>> file = fs.OpenForReading(path);
  if (!file.ok()) return file.error();
  return hasher.Sha256(**file);
}

// Names of a directory, keyed by their ASCII lower case.
Result<std::map<std::string, std::string>> Names(platform::FileSystem& fs,
                                                 const std::string& path) {
  Result<std::vector<std::string>> names = fs.ListDirectory(path);
  if (!names.ok()) return names.error();
  std::map<std::string, std::string> out;
  for (std::string& name : *names) out.emplace(AsciiLower(name), std::move(name));
  return out;
}

// Whether the guest's tree at `guest` holds exactly the host's tree at `host_path`.
Result<bool> SameTree(platform::FileSystem& fs, HostDigests& host, const std::string& host_path,
                      const std::string& guest) {
  Result<std::map<std::string, std::string>> theirs = Names(fs, host_path);
  if (!theirs.ok()) return theirs.error();
  Result<std::map<std::string, std::string>> ours = Names(fs, guest);
  if (!ours.ok()) return ours.error();
  if (theirs->size() != ours->size()) return false;
  for (const auto& [key, name] : *theirs) {
    const auto found = ours->find(key);
    if (found == ours->end()) return false;
    const std::string h = JoinPath(host_path, name);
    const std::string g = JoinPath(guest, found->second);
    Result<platform::FileStatus> hs = fs.Stat(h);
    if (!hs.ok()) return hs.error();
    Result<platform::FileStatus> gs = fs.Stat(g);
    if (!gs.ok()) return gs.error();
    if (gs->is_link || hs->is_directory != gs->is_directory) return false;
    if (hs->is_directory) {
      Result<bool> same = SameTree(fs, host, h, g);
      if (!same.ok() || !*same) return same;
      continue;
    }
    if (hs->size != gs->size) return false;
    Result<platform::Sha256Digest> hd = host.Of(h);
    if (!hd.ok()) return hd.error();
    Result<platform::Sha256Digest> gd = DigestOf(fs, host.hasher(), g);
    if (!gd.ok()) return gd.error();
    if (*hd != *gd) return false;
  }
  return true;
}

// kSame, kMissing or kDiffers for one system file.
Result<GuestFile::State> CompareFile(platform::FileSystem& fs, HostDigests& host,
                                     const std::string& host_path, const std::string& guest) {
  Result<platform::FileStatus> gs = fs.Stat(guest);
  if (!gs.ok()) {
    if (platform::IsNotFound(gs.error())) return GuestFile::kMissing;
    return gs.error();
  }
  Result<platform::FileStatus> hs = fs.Stat(host_path);
  if (!hs.ok()) return hs.error();
  if (gs->is_directory || gs->is_link || gs->size != hs->size) return GuestFile::kDiffers;
  Result<platform::Sha256Digest> hd = host.Of(host_path);
  if (!hd.ok()) return hd.error();
  Result<platform::Sha256Digest> gd = DigestOf(fs, host.hasher(), guest);
  if (!gd.ok()) return gd.error();
  return *hd == *gd ? GuestFile::kSame : GuestFile::kDiffers;
}

}  // namespace

std::string InfPart(std::string_view folder_name) {
  const std::string lower = AsciiLower(folder_name);
  const std::size_t inf = lower.find(".inf_");
  const std::size_t last = lower.rfind('_');
  // ".inf_", then an architecture, then "_" and a hash.
  if (inf == std::string::npos || inf == 0 || last == std::string::npos || last <= inf + 5 ||
      last + 1 == lower.size()) {
    return "";
  }
  return lower.substr(0, last + 1);
}

std::string GuestSystemFile(const SystemFile& file) {
  const std::string_view folder =
      fileutil::ParentPath(file.destination) == kSysWow64Folder ? kGuestSysWow64 : kGuestSystem32;
  return JoinPath(folder, BaseName(file.destination));
}

Result<platform::Sha256Digest> HostDigests::Of(const std::string& path) {
  if (const auto it = known_.find(path); it != known_.end()) return it->second;
  Result<platform::Sha256Digest> digest = DigestOf(fs_, hasher_, path);
  if (digest.ok()) known_.emplace(path, *digest);
  return digest;
}

TreeSize Measure(platform::FileSystem& fs, const std::string& path) {
  TreeSize total;
  Result<platform::FileStatus> status = fs.Stat(path);
  if (!status.ok() || status->is_link) return total;
  if (!status->is_directory) return {status->size, 1};
  Result<std::vector<std::string>> names = fs.ListDirectory(path);
  if (!names.ok()) return total;
  for (const std::string& name : *names) {
    const TreeSize inner = Measure(fs, JoinPath(path, name));
    total.bytes += inner.bytes;
    total.files += inner.files;
  }
  return total;
}

Result<StoreComparison> CompareDriverStore(platform::FileSystem& fs, HostDigests& host,
                                           std::string_view root, const DriverPackage& package) {
  StoreComparison out;
  const std::string repository = JoinPath(root, kGuestRepository);
  std::map<std::string, std::string> guest;
  if (Result<std::map<std::string, std::string>> names = Names(fs, repository); names.ok()) {
    guest = std::move(*names);
  } else if (!platform::IsNotFound(names.error())) {
    return names.error();
  }
  std::set<std::string> written;
  std::set<std::string> parts;
  for (const std::string& directory : package.directories) {
    const std::string name = BaseName(directory);
    written.insert(AsciiLower(name));
    if (std::string part = InfPart(name); !part.empty()) parts.insert(std::move(part));
    const auto found = guest.find(AsciiLower(name));
    if (found == guest.end()) {
      out.missing.push_back(name);
      continue;
    }
    Result<bool> same = SameTree(fs, host, directory, JoinPath(repository, found->second));
    if (!same.ok()) return same.error();
    if (!*same) out.differing.push_back(found->second);
  }
  for (const auto& [key, name] : guest) {
    if (written.count(key) != 0 || parts.count(InfPart(name)) == 0) continue;
    out.other_versions.push_back(name);
    out.other_versions_bytes += Measure(fs, JoinPath(repository, name)).bytes;
  }
  for (const SystemFile& file : package.files) {
    const std::string relative = GuestSystemFile(file);
    Result<GuestFile::State> state = CompareFile(fs, host, file.source, JoinPath(root, relative));
    if (!state.ok()) return state.error();
    out.system_files.push_back({relative, *state});
  }
  const bool files_same = std::all_of(out.system_files.begin(), out.system_files.end(),
                                      [](const GuestFile& f) { return f.state == GuestFile::kSame; });
  out.current = out.missing.empty() && out.differing.empty() && files_same;
  out.none = out.missing.size() == package.directories.size() && out.other_versions.empty();
  return out;
}

}  // namespace tessivar::operations
