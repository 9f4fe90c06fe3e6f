// The guest disk session.
#include "operations/guest_session.h"

#include <algorithm>

#include "fileutil/path.h"

namespace tessivar::operations {
namespace {

// What marks a partition as the Windows one.
constexpr std::string_view kWindowsProbe = "Windows\\System32\\config\\SYSTEM";
constexpr std::string_view kFolderPrefix = "tessivar";
constexpr std::uint32_t kFveLockedVolume = 0x80310000;  // FVE_E_LOCKED_VOLUME

}  // namespace

std::string ShellLines(std::string_view output) {
  std::string text;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
    text.push_back(output[i]);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (!text.empty()) text.push_back('\n');
  return text;
}

GuestDiskSession::Opened GuestDiskSession::Open(const std::vector<std::string>& files) {
  Opened opened;
  for (const std::string& path : files) {
    if (!OpenOne(path, &opened)) return opened;
  }
  opened.ok = true;
  return opened;
}

bool GuestDiskSession::OpenOne(const std::string& path, Opened* opened) {
  const auto stop = [&] {
    opened->interrupted = true;
    return false;
  };
  const auto fail = [&](std::string lines) {
    opened->failure = std::move(lines);
    return false;
  };
  const inventory::ShellResult mount = Change(read_only_ ? inventory::MountVhdReadOnlyCommand(path)
                                                         : inventory::MountVhdCommand(path));
  Result<inventory::MountedDisk> disk = mount.error ? Result<inventory::MountedDisk>(*mount.error)
                                                    : inventory::DecodeMountedDisk(mount.output);
  if (disk.ok()) {
    disks_.push_back(path);
  } else if (Interrupted() || !attached_state_ ||
             IsAttached(attached_state_(), path) != false) {
    // The mount may have attached the disk all the same; after an interruption there is no
    // time to ask, and a dismount of a disk that is not attached does no harm.
    disks_.push_back(path);
    unsure_.push_back(path);
  }
  if (Interrupted()) return stop();
  if (!disk.ok()) {
    std::string detail = "无法挂载虚拟机的磁盘：" + path + "\n";
    if (!mount.error) detail += disk.error().message + "\n";
    return fail(detail + ShellLines(mount.output));
  }
  const std::int64_t number = disk->Number;
  if (disk->IsOffline) {
    const inventory::ShellResult online = Change(inventory::SetDiskOnlineCommand(number));
    if (Interrupted()) return stop();
    if (online.error) {
      return fail("无法使虚拟机的磁盘联机：" + path + "\n" + ShellLines(online.output));
    }
  }
  if (disk->IsReadOnly && !read_only_) {
    const inventory::ShellResult writable = Change(inventory::SetDiskWritableCommand(number));
    if (Interrupted()) return stop();
    if (writable.error) {
      return fail("虚拟机的磁盘是只读的：" + path + "\n" + ShellLines(writable.output));
    }
  }
  const inventory::ShellResult listed =
      shell_.Run(inventory::PartitionCommand(number), 0, platform::LaunchOptions{true});
  if (Interrupted()) return stop();
  if (listed.error) {
    return fail("无法读取虚拟机磁盘的分区：" + path + "\n" + ShellLines(listed.output));
  }
  const Result<std::vector<inventory::Partition>> partitions =
      inventory::DecodePartitions(listed.output);
  if (!partitions.ok()) {
    return fail("无法读取虚拟机磁盘的分区：" + path + "\n" + partitions.error().message + "\n" +
                ShellLines(listed.output));
  }
  if (partitions->empty()) opened->notes.push_back(path + "：磁盘上没有分区\n");
  for (const inventory::Partition& partition : *partitions) {
    const std::string where = path + " 分区" + std::to_string(partition.PartitionNumber);
    const inventory::PartitionKind kind = inventory::KindOf(partition);
    if (kind == inventory::PartitionKind::kLinux) opened->notes.push_back(where + "：Linux分区\n");
    if (kind != inventory::PartitionKind::kData) continue;
    // A new empty folder: needs no free drive letter, works with automount off, and can
    // collide with nothing.
    Result<std::string> folder = fs_.MakeTemporaryDirectory(kFolderPrefix);
    if (!folder.ok()) return fail("无法创建临时文件夹：" + folder.error().message + "\n");
    folders_.push_back({number, partition.PartitionNumber, *folder});
    const inventory::ShellResult added =
        Change(inventory::AddAccessPathCommand(number, partition.PartitionNumber, *folder));
    if (Interrupted()) return stop();
    if (added.error) {
      // The Storage module refuses a locked volume with its own message; a real host may also
      // mount it and fail the first read (below).
      if (added.output.find("BitLocker") != std::string::npos) opened->bitlocker = true;
      opened->notes.push_back(where + "：无法读取该卷\n" + ShellLines(added.output));
      continue;
    }
    const Result<platform::FileStatus> probe = fs_.Stat(fileutil::JoinPath(*folder, kWindowsProbe));
    if (probe.ok() && !probe->is_directory) {
      opened->windows.push_back({path, partition, *folder});
    } else if (!probe.ok() && probe.error().code == kFveLockedVolume) {
      opened->bitlocker = true;
      opened->notes.push_back(where + "：卷被BitLocker锁定，请先在虚拟机中暂停BitLocker保护\n");
    } else if (!probe.ok() && !platform::IsNotFound(probe.error())) {
      opened->notes.push_back(where + "：无法读取该卷：" + probe.error().message + "\n");
    } else {
      opened->notes.push_back(where + "：没有Windows系统\n");
    }
  }
  return true;
}

std::optional<bool> GuestDiskSession::IsAttached(
    const std::optional<std::vector<inventory::VirtualDisk>>& state,
    const std::string& path) const {
  if (!state) return std::nullopt;
  const std::string key = lower_(path);
  for (const inventory::VirtualDisk& vhd : *state) {
    if (lower_(vhd.Path) == key) return vhd.Attached;
  }
  return std::nullopt;
}

GuestDiskSession::Released GuestDiskSession::Release(bool hurry) {
  Released out;
  if (released_) return out;
  released_ = true;
  // Only an empty folder is removed: a volume still mounted there is never deleted into.
  const auto remove_folder = [&](const Folder& folder, bool mount_point_too) {
    if (mount_point_too) (void)fs_.DeleteMountPoint(folder.path);
    if (!fs_.RemoveEmptyDirectory(folder.path).ok()) out.folders_left.push_back(folder.path);
  };
  // A read-only disk has nothing to flush, and time is short after an interruption (3 s after
  // a close): the disks go first, then the mount points left in the folders.
  const bool disks_first = hurry || read_only_;
  if (!disks_first) {
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      const inventory::ShellResult removed =
          Change(inventory::RemoveAccessPathCommand(it->disk, it->partition, it->path));
      remove_folder(*it, removed.error.has_value());
    }
  }
  std::vector<std::string> failed;
  for (auto it = disks_.rbegin(); it != disks_.rend(); ++it) {
    const inventory::ShellResult dismounted = Change(inventory::DismountVhdCommand(*it));
    if (dismounted.error) {
      failed.push_back(*it);
      out.outputs += ShellLines(dismounted.output);
    }
  }
  if (disks_first) {
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) remove_folder(*it, true);
  }
  // The check: a disk still attached, or one whose dismount failed when the shell cannot tell.
  const std::optional<std::vector<inventory::VirtualDisk>> state =
      attached_state_ ? attached_state_() : std::nullopt;
  for (auto it = disks_.rbegin(); it != disks_.rend(); ++it) {
    // Without a state to ask, a disk that perhaps never was attached is not reported for a
    // dismount that failed.
    const bool dismount_failed =
        std::find(failed.begin(), failed.end(), *it) != failed.end() &&
        (attached_state_ || std::find(unsure_.begin(), unsure_.end(), *it) == unsure_.end());
    if (IsAttached(state, *it).value_or(dismount_failed)) out.left.push_back(*it);
  }
  return out;
}

}  // namespace tessivar::operations
