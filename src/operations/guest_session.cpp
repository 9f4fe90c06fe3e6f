// The guest disk session.
#include "operations/guest_session.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "fileutil/path.h"

namespace tessivar::operations {
namespace {

// What marks a partition as the Windows one.
constexpr std::string_view kWindowsProbe = "Windows\\System32\\config\\SYSTEM";
constexpr std::string_view kFolderPrefix = "tessivar";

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

inventory::ShellResult RetryWhileFailing(const std::function<inventory::ShellResult()>& run,
                                         const PauseFunction& pause,
                                         const std::function<bool()>& stop) {
  inventory::ShellResult result = run();
  for (const int milliseconds : kRetryPausesMs) {
    if (!result.error || stop()) break;
    pause(milliseconds);
    if (stop()) break;
    result = run();
  }
  return result;
}

AttachedStateFunction AttachedStateOf(inventory::Shell& shell, std::string vm_name) {
  return [&shell, name = std::move(vm_name)]() -> std::optional<std::vector<inventory::VirtualDisk>> {
    const inventory::ShellResult run =
        shell.Run(inventory::VirtualDiskCommand(name), 0, platform::LaunchOptions{true});
    if (run.error) return std::nullopt;
    Result<std::vector<inventory::VirtualDisk>> vhds = inventory::DecodeVirtualDisks(run.output);
    if (!vhds.ok()) return std::nullopt;
    return std::move(*vhds);
  };
}

inventory::ShellResult GuestDiskSession::Retrying(
    const std::function<inventory::ShellResult()>& run) {
  PauseFunction pause = options_.pause;
  if (!pause) {
    pause = [this](int milliseconds) {
      // In slices, so that an interruption is not kept waiting.
      for (int left = milliseconds; left > 0 && !Interrupted(); left -= 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 100)));
      }
    };
  }
  const std::function<bool()> stop = [this] { return Interrupted(); };
  return RetryWhileFailing(run, pause, stop);
}

Result<inventory::MountedDisk> GuestDiskSession::ReadDisk(std::int64_t number,
                                                          inventory::ShellResult* run) {
  *run = Retrying(
      [&] { return shell_.Run(inventory::DiskCommand(number), 0, platform::LaunchOptions{true}); });
  if (run->error) return *run->error;
  return inventory::DecodeMountedDisk(run->output);
}

Result<GuestDiskSession::Opened, GuestDiskSession::OpenFailure> GuestDiskSession::Open(
    const std::vector<std::string>& files) {
  Opened opened;
  for (const std::string& path : files) {
    if (std::optional<OpenFailure> failed = OpenOne(path, &opened)) return std::move(*failed);
  }
  return opened;
}

namespace {

GuestDiskSession::OpenFailure Failed(std::string lines) {
  return {GuestDiskSession::OpenFailure::Kind::kFailed, std::move(lines)};
}

GuestDiskSession::OpenFailure Stopped() {
  return {GuestDiskSession::OpenFailure::Kind::kInterrupted, {}};
}

}  // namespace

std::optional<GuestDiskSession::OpenFailure> GuestDiskSession::OpenOne(const std::string& path,
                                                                       Opened* opened) {
  const bool read_only = options_.access == DiskAccess::kReadOnly;
  const inventory::ShellResult mount = Change(read_only ? inventory::MountVhdReadOnlyCommand(path)
                                                        : inventory::MountVhdCommand(path));
  Result<inventory::MountedDisk> disk = mount.error ? Result<inventory::MountedDisk>(*mount.error)
                                                    : inventory::DecodeMountedDisk(mount.output);
  if (disk.ok()) {
    disks_.push_back({path, false, 0, {}});
  } else {
    // The mount may have attached the disk all the same; after an interruption there is no
    // time to ask, and a dismount of a disk that is not attached does no harm.
    if (Interrupted() || !options_.attached_state) {
      disks_.push_back({path, true, 0, {}});
      if (Interrupted()) return Stopped();
    } else {
      const std::optional<std::vector<inventory::VirtualDisk>> state = options_.attached_state();
      const inventory::VirtualDisk* vhd = nullptr;
      if (state) {
        for (const inventory::VirtualDisk& d : *state) {
          if (lower_(d.Path) == lower_(path)) vhd = &d;
        }
      }
      if (vhd == nullptr || vhd->Attached) disks_.push_back({path, false, 0, {}});
      // Attached: Mount-VHD returned the disk before Windows had it ready. Read it again.
      if (vhd != nullptr && vhd->Attached && vhd->DiskNumber) {
        inventory::ShellResult again;
        disk = ReadDisk(*vhd->DiskNumber, &again);
      }
    }
    if (Interrupted()) return Stopped();
    if (!disk.ok()) {
      std::string detail = "无法挂载虚拟机的磁盘：" + path + "\n";
      if (!mount.error) detail += disk.error().message() + "\n";
      return Failed(detail + ShellLines(mount.output));
    }
  }
  if (Interrupted()) return Stopped();
  if (std::optional<OpenFailure> unusable = MakeUsable(path, &*disk)) return unusable;
  const std::int64_t number = disk->Number;
  if (!disk->IsBlank() && disk->StyleUnknown()) {
    return Failed("读不出虚拟机磁盘的分区形式（" + disk->PartitionStyleShown + "）：" + path + "\n");
  }
  if (disk->IsBlank()) {
    skipped_.push_back("跳过没有分区的磁盘：" + path + "\n");
    opened->notes.push_back(path + "：磁盘上没有分区\n");
    return std::nullopt;
  }
  const inventory::ShellResult listed = Retrying([&] {
    return shell_.Run(inventory::PartitionCommand(number), 0, platform::LaunchOptions{true});
  });
  if (Interrupted()) return Stopped();
  if (listed.error) {
    return Failed("无法读取虚拟机磁盘的分区：" + path + "\n" + ShellLines(listed.output));
  }
  const Result<std::vector<inventory::Partition>> partitions =
      inventory::DecodePartitions(listed.output);
  if (!partitions.ok()) {
    return Failed("无法读取虚拟机磁盘的分区：" + path + "\n" + partitions.error().message() + "\n" +
                  ShellLines(listed.output));
  }
  if (partitions->empty()) opened->notes.push_back(path + "：磁盘上没有分区\n");
  // The disk is the last one attached: a mount that attached nothing has failed above.
  AttachedDisk& attached = disks_.back();
  attached.number = number;
  std::vector<AccessFolder>& folders = attached.folders;
  for (const inventory::Partition& partition : *partitions) {
    const std::string where = path + " 分区" + std::to_string(partition.PartitionNumber);
    if (partition.TypeUnknown()) {
      opened->notes.push_back(where + "：读不出分区类型（" + partition.MbrTypeShown + "）\n");
      continue;
    }
    const inventory::PartitionKind kind = inventory::KindOf(partition);
    if (kind == inventory::PartitionKind::kLinux) {
      opened->has_linux = true;
      opened->notes.push_back(where + "：Linux分区\n");
    }
    if (kind != inventory::PartitionKind::kData) continue;
    // A new empty folder: needs no free drive letter, works with automount off, and can
    // collide with nothing.
    Result<std::string> folder = fs_.MakeTemporaryDirectory(kFolderPrefix);
    if (!folder.ok()) return Failed("无法创建临时文件夹：" + folder.error().message() + "\n");
    folders.push_back({partition.PartitionNumber, *folder});
    const inventory::ShellResult added = Retrying([&] {
      return Change(inventory::AddAccessPathCommand(number, partition.PartitionNumber, *folder));
    });
    if (Interrupted()) return Stopped();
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
    } else if (!probe.ok() && probe.error().code == platform::kFveLockedVolume) {
      opened->bitlocker = true;
      opened->notes.push_back(where + "：卷被BitLocker锁定，请先在虚拟机中暂停BitLocker保护\n");
    } else if (!probe.ok() && !platform::IsNotFound(probe.error())) {
      opened->notes.push_back(where + "：无法读取该卷：" + probe.error().message() + "\n");
    } else {
      opened->notes.push_back(where + "：没有Windows系统\n");
    }
  }
  return std::nullopt;
}

// An offline or read-only disk is brought online and made writable, one Set-Disk each (they are
// separate parameter sets), then read again: a SAN policy can keep it as it was. A read-only
// session leaves a read-only disk so. A disk that Windows holds offline because its signature
// is another disk's is left alone: bringing it online makes Windows write a new signature into
// the guest's disk, which may then not boot.
std::optional<GuestDiskSession::OpenFailure> GuestDiskSession::MakeUsable(
    const std::string& path, inventory::MountedDisk* disk) {
  if (disk->Collides()) {
    return Failed("虚拟机的磁盘与主机上的另一个磁盘签名相同，Windows使它保持脱机：" + path + "\n" +
                  "使它联机会让Windows改写虚拟机磁盘的签名，虚拟机可能因此无法启动。"
                  "请先卸载或分离主机上签名相同的另一个磁盘（例如复制出这个磁盘的原盘），然后重试\n");
  }
  // The reason read as its number (disk_query.h): one that cannot be read may be a collision.
  if (disk->OfflineForAnUnknownReason()) {
    return Failed("虚拟机的磁盘处于脱机状态，但读不出脱机的原因（" + disk->OfflineReasonShown +
                  "）：" + path + "\n" +
                  "它可能与主机上的另一个磁盘签名相同，使它联机会让Windows改写虚拟机磁盘的签名，"
                  "因此不使它联机\n");
  }
  const bool writable_wanted = disk->IsReadOnly && options_.access == DiskAccess::kWritable;
  if (!disk->IsOffline && !writable_wanted) return std::nullopt;
  const std::int64_t number = disk->Number;
  if (disk->IsOffline) {
    const inventory::ShellResult online = Change(inventory::SetDiskOnlineCommand(number));
    if (Interrupted()) return Stopped();
    if (online.error) {
      return Failed("无法使虚拟机的磁盘联机：" + path + "\n" + ShellLines(online.output));
    }
  }
  if (writable_wanted) {
    const inventory::ShellResult writable = Change(inventory::SetDiskWritableCommand(number));
    if (Interrupted()) return Stopped();
    if (writable.error) {
      return Failed("虚拟机的磁盘是只读的：" + path + "\n" + ShellLines(writable.output));
    }
  }
  inventory::ShellResult run;
  Result<inventory::MountedDisk> again = ReadDisk(number, &run);
  if (Interrupted()) return Stopped();
  if (!again.ok()) {
    std::string detail = "无法读取虚拟机的磁盘：" + path + "\n";
    if (!run.error) detail += again.error().message() + "\n";
    return Failed(detail + ShellLines(run.output));
  }
  if (again->IsOffline) {
    return Failed("虚拟机的磁盘仍然脱机，可能是主机的SAN策略使然：" + path + "\n");
  }
  if (writable_wanted && again->IsReadOnly) {
    return Failed("虚拟机的磁盘仍然是只读的：" + path + "\n");
  }
  *disk = *again;
  return std::nullopt;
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

GuestDiskSession::Released GuestDiskSession::Release(ReleaseOrder order) {
  Released out;
  if (released_) return out;
  released_ = true;
  // Only an empty folder is removed: a volume still mounted there is never deleted into.
  const auto remove_folder = [&](const AccessFolder& folder, bool mount_point_too) {
    if (mount_point_too) (void)fs_.DeleteMountPoint(folder.path);
    if (!fs_.RemoveEmptyDirectory(folder.path).ok()) out.folders_left.push_back(folder.path);
  };
  const bool disks_first = order == ReleaseOrder::kDisksFirst;
  if (!disks_first) {
    for (auto disk = disks_.rbegin(); disk != disks_.rend(); ++disk) {
      for (auto f = disk->folders.rbegin(); f != disk->folders.rend(); ++f) {
        const inventory::ShellResult removed =
            Change(inventory::RemoveAccessPathCommand(disk->number, f->partition, f->path));
        remove_folder(*f, removed.error.has_value());
      }
    }
  }
  std::vector<const AttachedDisk*> failed;
  for (auto it = disks_.rbegin(); it != disks_.rend(); ++it) {
    const inventory::ShellResult dismounted = Change(inventory::DismountVhdCommand(it->path));
    if (dismounted.error) {
      failed.push_back(&*it);
      out.outputs += ShellLines(dismounted.output);
    }
  }
  if (disks_first) {
    for (auto disk = disks_.rbegin(); disk != disks_.rend(); ++disk) {
      for (auto f = disk->folders.rbegin(); f != disk->folders.rend(); ++f) remove_folder(*f, true);
    }
  }
  // The check: a disk still attached, or one whose dismount failed when the shell cannot tell.
  const bool asks = options_.attached_state && options_.release_asks;
  const std::optional<std::vector<inventory::VirtualDisk>> state =
      asks ? options_.attached_state() : std::nullopt;
  for (auto it = disks_.rbegin(); it != disks_.rend(); ++it) {
    // Without a state to ask, a disk that perhaps never was attached is not reported for a
    // dismount that failed.
    const bool dismount_failed = std::find(failed.begin(), failed.end(), &*it) != failed.end() &&
                                 (asks || !it->unsure);
    if (IsAttached(state, it->path).value_or(dismount_failed)) out.left.push_back(it->path);
  }
  return out;
}

}  // namespace tessivar::operations
