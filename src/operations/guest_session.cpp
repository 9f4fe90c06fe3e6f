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
                                         const std::function<bool()>& stop,
                                         std::optional<inventory::ShellResult> first) {
  inventory::ShellResult result = first ? std::move(*first) : run();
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
    const std::function<inventory::ShellResult()>& run, std::optional<inventory::ShellResult> first) {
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
  return RetryWhileFailing(run, pause, stop, std::move(first));
}

Result<inventory::MountedDisk> GuestDiskSession::ReadDisk(std::int64_t number,
                                                          inventory::ShellResult* run) {
  *run = Retrying(
      [&] { return shell_.Run(inventory::DiskCommand(number), 0, platform::LaunchOptions{true}); });
  if (run->error) return *run->error;
  return inventory::DecodeMountedDisk(run->output);
}

namespace {

GuestDiskSession::OpenFailure Failed(std::string lines) {
  return {GuestDiskSession::OpenFailure::Kind::kFailed, std::move(lines)};
}

GuestDiskSession::OpenFailure Stopped() {
  return {GuestDiskSession::OpenFailure::Kind::kInterrupted, {}};
}

// The shell's own words in an answer that may hold the session texts' answer lines.
std::string ShellWords(std::string_view output) {
  return ShellLines(inventory::WithoutAnswerLines(output));
}

}  // namespace

namespace {

// A command line holds at most 32767 UTF-16 units: longer texts go in several starts.
constexpr std::size_t kTextLimit = 24000;

}  // namespace

std::vector<bool> GuestDiskSession::RunBatch(const std::vector<std::string>& commands,
                                             std::string* output) {
  std::vector<bool> done;
  std::size_t from = 0;
  while (from < commands.size()) {
    std::size_t to = from;
    std::size_t length = 0;
    while (to < commands.size() && (to == from || length + commands[to].size() + 6 < kTextLimit)) {
      length += commands[to].size() + 6;
      ++to;
    }
    const std::vector<std::string> part(commands.begin() + static_cast<std::ptrdiff_t>(from),
                                        commands.begin() + static_cast<std::ptrdiff_t>(to));
    const inventory::ShellResult text = Change(inventory::BatchCommand(part));
    const std::optional<std::vector<bool>> answered =
        inventory::DecodeBatch(text.output, part.size());
    for (std::size_t k = 0; k < part.size(); ++k) done.push_back(answered && (*answered)[k]);
    if (!answered || std::find(answered->begin(), answered->end(), false) != answered->end()) {
      *output += ShellWords(text.output);
    }
    from = to;
  }
  return done;
}

// A group as it opens: its result so far, and its partitions' lines in partition order, each a
// note or an access path still to be added.
struct GuestDiskSession::Group {
  Opened opened;
  std::optional<OpenFailure> failure;
  AttachedStateFunction attached_state;
  struct Entry {
    std::string note;
    std::optional<std::size_t> path;  // into the pending access paths
  };
  std::vector<Entry> entries;
};

struct GuestDiskSession::PendingPath {
  std::size_t group = 0;
  std::int64_t disk = 0;
  std::string disk_path;
  inventory::Partition partition;
  std::string folder;
  std::string where;
  inventory::ShellResult added;
};

Result<GuestDiskSession::Opened, GuestDiskSession::OpenFailure> GuestDiskSession::Open(
    const std::vector<std::string>& files) {
  std::vector<Result<Opened, OpenFailure>> opened = OpenEach({DiskGroup{files, {}}});
  return std::move(opened.front());
}

std::vector<Result<GuestDiskSession::Opened, GuestDiskSession::OpenFailure>>
GuestDiskSession::OpenEach(const std::vector<DiskGroup>& list) {
  std::vector<Group> groups(list.size());
  std::vector<std::pair<std::size_t, std::string>> files;
  for (std::size_t g = 0; g < list.size(); ++g) {
    groups[g].attached_state = list[g].attached_state ? list[g].attached_state
                                                      : options_.attached_state;
    for (const std::string& file : list[g].files) files.emplace_back(g, file);
  }
  several_ = list.size() > 1;
  for (const Group& group : groups) group_states_.push_back(group.attached_state);
  std::vector<PendingPath> paths;
  std::size_t next = 0;
  while (next < files.size() && !Interrupted()) OpenSome(groups, files, &next, &paths);
  if (!Interrupted()) AddAccessPaths(groups, paths);
  std::vector<Result<Opened, OpenFailure>> results;
  for (Group& group : groups) {
    if (Interrupted()) {
      results.emplace_back(Stopped());
    } else if (group.failure) {
      results.emplace_back(std::move(*group.failure));
    } else {
      results.emplace_back(std::move(group.opened));
    }
  }
  return results;
}

void GuestDiskSession::OpenSome(std::vector<Group>& groups,
                                std::vector<std::pair<std::size_t, std::string>>& files,
                                std::size_t* next, std::vector<PendingPath>* paths) {
  // The files still to open, of the groups that have not failed.
  std::vector<std::size_t> batch;
  for (std::size_t i = *next; i < files.size(); ++i) {
    if (!groups[files[i].first].failure) batch.push_back(i);
  }
  *next = files.size();
  if (batch.empty()) return;
  std::vector<std::string> paths_now;
  std::size_t length = 0;
  for (std::size_t k = 0; k < batch.size(); ++k) {
    length += files[batch[k]].second.size() + 600;
    if (k > 0 && length > kTextLimit) {
      batch.resize(k);
      break;
    }
    paths_now.push_back(files[batch[k]].second);
  }
  const inventory::ShellResult text = Change(
      inventory::OpenDisksCommand(paths_now, options_.access == DiskAccess::kReadOnly));
  Result<std::vector<inventory::OpenedDisk>> answered = inventory::DecodeOpenedDisks(text.output);
  if (!answered.ok()) {
    // Which disks the text mounted cannot be told: all of them may be attached.
    for (const std::size_t i : batch) {
      disks_.push_back({files[i].second, true, 0, {}, files[i].first});
      Group& group = groups[files[i].first];
      if (!group.failure) {
        group.failure = Failed("无法挂载虚拟机的磁盘：" + files[i].second + "\n" +
                               answered.error().message() + "\n" + ShellWords(text.output));
      }
    }
    return;
  }
  const std::vector<inventory::OpenedDisk>& disks = *answered;
  const std::size_t mounted = std::min(disks.size(), batch.size());
  for (std::size_t j = 0; j < mounted; ++j) {
    disks_.push_back({files[batch[j]].second, false, disks[j].disk.Number, {}, files[batch[j]].first});
  }
  // The text stops at its first failure: the last disk's partitions, or the next disk's mount.
  const bool partitions_failed =
      text.error && mounted > 0 && mounted == disks.size() && !disks[mounted - 1].partitions;
  if (Interrupted()) {
    // No time to ask: a disk whose mount failed is dismounted all the same.
    if (mounted < batch.size() && !partitions_failed) {
      disks_.push_back({files[batch[mounted]].second, true, 0, {}, files[batch[mounted]].first});
    }
    return;
  }
  const std::size_t first_disk = disks_.size() - mounted;
  for (std::size_t j = 0; j < mounted && !Interrupted(); ++j) {
    Group& group = groups[files[batch[j]].first];
    if (group.failure) continue;  // an earlier disk of it failed: this one is only released
    const bool failed_here = partitions_failed && j + 1 == mounted;
    UseDisk(group, files[batch[j]].first, first_disk + j, disks[j].disk,
            disks[j].partitions, true, failed_here, text, paths);
  }
  if (mounted == batch.size() || Interrupted()) {
    // The files after a text that was cut to its length limit.
    if (!Interrupted()) *next = batch.back() + 1;
    return;
  }
  if (partitions_failed) {
    // The next file was not tried: the next text starts with it.
    *next = batch[mounted];
    return;
  }
  const std::size_t at = batch[mounted];
  *next = at + 1;
  Group& group = groups[files[at].first];
  if (group.failure) return;
  std::optional<inventory::MountedDisk> disk;
  if (std::optional<OpenFailure> failed =
          FailedMount(group, files[at].first, files[at].second, text, &disk)) {
    group.failure = std::move(failed);
    return;
  }
  UseDisk(group, files[at].first, disks_.size() - 1, *disk, std::nullopt, false, false, text,
          paths);
}

// The mount failed, or its disk could not be read. It may have attached the disk all the same:
// then the disk is read again. Its failure, or the disk in `*disk`.
std::optional<GuestDiskSession::OpenFailure> GuestDiskSession::FailedMount(
    Group& group, std::size_t group_index, const std::string& path,
    const inventory::ShellResult& mount, std::optional<inventory::MountedDisk>* disk) {
  Result<inventory::MountedDisk> read =
      mount.error ? Result<inventory::MountedDisk>(*mount.error)
                  : Result<inventory::MountedDisk>(Error{"json: expected one disk, found 0"});
  // After an interruption there is no time to ask, and a dismount of a disk that is not
  // attached does no harm.
  if (Interrupted() || !group.attached_state) {
    disks_.push_back({path, true, 0, {}, group_index});
    if (Interrupted()) return Stopped();
  } else {
    const std::optional<std::vector<inventory::VirtualDisk>> state = group.attached_state();
    const inventory::VirtualDisk* vhd = nullptr;
    if (state) {
      for (const inventory::VirtualDisk& d : *state) {
        if (lower_(d.Path) == lower_(path)) vhd = &d;
      }
    }
    if (vhd == nullptr || vhd->Attached) disks_.push_back({path, false, 0, {}, group_index});
    // Attached: Mount-VHD returned the disk before Windows had it ready. Read it again.
    if (vhd != nullptr && vhd->Attached && vhd->DiskNumber) {
      inventory::ShellResult again;
      read = ReadDisk(*vhd->DiskNumber, &again);
    }
  }
  if (Interrupted()) return Stopped();
  if (!read.ok()) {
    std::string detail = "无法挂载虚拟机的磁盘：" + path + "\n";
    if (!mount.error) detail += read.error().message() + "\n";
    return Failed(detail + ShellWords(mount.output));
  }
  disks_.back().number = read->Number;
  *disk = *read;
  return std::nullopt;
}

void GuestDiskSession::UseDisk(Group& group, std::size_t group_index, std::size_t disk_index,
                               inventory::MountedDisk disk,
                               std::optional<std::string> partitions, bool text_read,
                               bool text_failed, const inventory::ShellResult& text,
                               std::vector<PendingPath>* paths) {
  const std::string path = disks_[disk_index].path;
  bool changed = false;
  if (std::optional<OpenFailure> unusable = MakeUsable(disks_[disk_index], &disk, &changed)) {
    group.failure = std::move(unusable);
    return;
  }
  const std::int64_t number = disk.Number;
  disks_[disk_index].number = number;
  if (!disk.IsBlank() && disk.StyleUnknown()) {
    group.failure =
        Failed("读不出虚拟机磁盘的分区形式（" + disk.PartitionStyleShown + "）：" + path + "\n");
    return;
  }
  if (disk.IsBlank()) {
    skipped_.push_back("跳过没有分区的磁盘：" + path + "\n");
    group.entries.push_back({path + "：磁盘上没有分区\n", std::nullopt});
    return;
  }
  inventory::ShellResult listed;
  if (partitions && !changed) {
    listed.output = std::move(*partitions);
  } else if (!text_read || text_failed || changed) {
    // Read (again): the text did not read them, its read failed (a disk that arrived late), or
    // the disk has changed since.
    std::optional<inventory::ShellResult> first;
    if (text_failed && !changed) first = inventory::ShellResult{ShellWords(text.output), text.error};
    listed = Retrying(
        [&] {
          return shell_.Run(inventory::PartitionCommand(number), 0, platform::LaunchOptions{true});
        },
        std::move(first));
  }
  if (Interrupted()) return;
  if (listed.error) {
    group.failure = Failed("无法读取虚拟机磁盘的分区：" + path + "\n" + ShellWords(listed.output));
    return;
  }
  const Result<std::vector<inventory::Partition>> decoded =
      inventory::DecodePartitions(listed.output);
  if (!decoded.ok()) {
    group.failure = Failed("无法读取虚拟机磁盘的分区：" + path + "\n" + decoded.error().message() +
                           "\n" + ShellLines(listed.output));
    return;
  }
  if (decoded->empty()) group.entries.push_back({path + "：磁盘上没有分区\n", std::nullopt});
  for (const inventory::Partition& partition : *decoded) {
    const std::string where = path + " 分区" + std::to_string(partition.PartitionNumber);
    if (partition.TypeUnknown()) {
      group.entries.push_back(
          {where + "：读不出分区类型（" + partition.MbrTypeShown + "）\n", std::nullopt});
      continue;
    }
    const inventory::PartitionKind kind = inventory::KindOf(partition);
    if (kind == inventory::PartitionKind::kLinux) {
      group.opened.has_linux = true;
      group.entries.push_back({where + "：Linux分区\n", std::nullopt});
    }
    if (kind != inventory::PartitionKind::kData) continue;
    // A new empty folder: needs no free drive letter, works with automount off, and can
    // collide with nothing.
    Result<std::string> folder = fs_.MakeTemporaryDirectory(kFolderPrefix);
    if (!folder.ok()) {
      group.failure = Failed("无法创建临时文件夹：" + folder.error().message() + "\n");
      return;
    }
    disks_[disk_index].folders.push_back({partition.PartitionNumber, *folder});
    group.entries.push_back({"", paths->size()});
    paths->push_back({group_index, number, path, partition, *folder, where, {}});
  }
}

// Every access path in one text; one that failed there is tried again alone, as a volume can
// take a moment to arrive after its disk.
void GuestDiskSession::AddAccessPaths(std::vector<Group>& groups,
                                      std::vector<PendingPath>& paths) {
  std::vector<std::size_t> wanted;
  std::vector<std::string> commands;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (groups[paths[i].group].failure) continue;
    wanted.push_back(i);
    commands.push_back(inventory::AddAccessPathCommand(paths[i].disk,
                                                       paths[i].partition.PartitionNumber,
                                                       paths[i].folder));
  }
  if (!commands.empty()) {
    std::string output;
    const std::vector<bool> done = RunBatch(commands, &output);
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      PendingPath& p = paths[wanted[k]];
      if (done[k]) continue;
      if (Interrupted()) return;
      p.added = Retrying(
          [&] { return Change(commands[k]); },
          inventory::ShellResult{"", Error{"the access path failed in the batch"}});
      if (Interrupted()) return;
    }
  }
  for (Group& group : groups) {
    if (group.failure) continue;
    Opened& opened = group.opened;
    for (const Group::Entry& entry : group.entries) {
      if (!entry.path) {
        opened.notes.push_back(entry.note);
        continue;
      }
      const PendingPath& p = paths[*entry.path];
      if (p.added.error) {
        // The Storage module refuses a locked volume with its own message; a real host may also
        // mount it and fail the first read (below).
        if (p.added.output.find("BitLocker") != std::string::npos) opened.bitlocker = true;
        opened.notes.push_back(p.where + "：无法读取该卷\n" + ShellLines(p.added.output));
        continue;
      }
      const Result<platform::FileStatus> probe =
          fs_.Stat(fileutil::JoinPath(p.folder, kWindowsProbe));
      if (probe.ok() && !probe->is_directory) {
        opened.windows.push_back({p.disk_path, p.partition, p.folder});
      } else if (!probe.ok() && probe.error().code == platform::kFveLockedVolume) {
        opened.bitlocker = true;
        opened.notes.push_back(p.where + "：卷被BitLocker锁定，请先在虚拟机中暂停BitLocker保护\n");
      } else if (!probe.ok() && !platform::IsNotFound(probe.error())) {
        opened.notes.push_back(p.where + "：无法读取该卷：" + probe.error().message() + "\n");
      } else {
        opened.notes.push_back(p.where + "：没有Windows系统\n");
      }
    }
  }
}

// An offline or read-only disk is brought online and made writable, one Set-Disk each (they are
// separate parameter sets), then read again: a SAN policy can keep it as it was. A read-only
// session leaves a read-only disk so. A disk that Windows holds offline because its signature
// is another disk's is left alone: bringing it online makes Windows write a new signature into
// the guest's disk, which may then not boot. Beside other groups' disks, an offline disk may be
// a copy of one of them: it waits for a session of its own.
std::optional<GuestDiskSession::OpenFailure> GuestDiskSession::MakeUsable(
    AttachedDisk& attached, inventory::MountedDisk* disk, bool* changed) {
  const std::string& path = attached.path;
  if (several_ && disk->IsOffline && (disk->Collides() || disk->OfflineForAnUnknownReason())) {
    return OpenFailure{Failure::kAlone, {}};
  }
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
  *changed = true;
  const std::int64_t number = disk->Number;
  if (disk->IsOffline) {
    const inventory::ShellResult online = Change(inventory::SetDiskOnlineCommand(number));
    attached.brought_online = !online.error && options_.access == DiskAccess::kReadOnly;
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
  if (disks_.empty()) return out;
  // Only an empty folder is removed: a volume still mounted there is never deleted into.
  const auto remove_folder = [&](const AccessFolder& folder, bool mount_point_too) {
    if (mount_point_too) (void)fs_.DeleteMountPoint(folder.path);
    if (!fs_.RemoveEmptyDirectory(folder.path).ok()) out.folders_left.push_back(folder.path);
  };
  const bool disks_first = order == ReleaseOrder::kDisksFirst;
  std::vector<std::string> commands;
  std::vector<std::pair<const AttachedDisk*, const AccessFolder*>> removals;
  if (!disks_first) {
    for (auto disk = disks_.rbegin(); disk != disks_.rend(); ++disk) {
      for (auto f = disk->folders.rbegin(); f != disk->folders.rend(); ++f) {
        commands.push_back(inventory::RemoveAccessPathCommand(disk->number, f->partition, f->path));
        removals.emplace_back(&*disk, &*f);
      }
    }
  }
  // After an interruption the disks go at once: online at the next mount is no harm there, since
  // entry 3 brings a disk online all the same.
  const bool put_back = !Interrupted();
  std::vector<std::size_t> dismounts;  // the index in `commands` of each disk's dismount
  for (auto it = disks_.rbegin(); it != disks_.rend(); ++it) {
    if (it->brought_online && put_back) {
      commands.push_back(inventory::SetDiskOfflineCommand(it->number));
    }
    dismounts.push_back(commands.size());
    commands.push_back(inventory::DismountVhdCommand(it->path));
  }
  // Every command runs whatever failed before it: a failed removal still dismounts.
  std::string output;
  const std::vector<bool> done = RunBatch(commands, &output);
  for (std::size_t k = 0; k < removals.size(); ++k) remove_folder(*removals[k].second, !done[k]);
  std::vector<const AttachedDisk*> failed;
  std::size_t k = 0;
  for (auto it = disks_.rbegin(); it != disks_.rend(); ++it, ++k) {
    if (!done[dismounts[k]]) failed.push_back(&*it);
  }
  if (!failed.empty()) out.outputs = output;
  if (disks_first) {
    for (auto disk = disks_.rbegin(); disk != disks_.rend(); ++disk) {
      for (auto f = disk->folders.rbegin(); f != disk->folders.rend(); ++f) remove_folder(*f, true);
    }
  }
  // The check: a disk still attached, or one whose dismount failed when the shell cannot tell.
  // Each group's machine is asked once.
  const bool asks = options_.release_asks;
  std::vector<std::optional<std::vector<inventory::VirtualDisk>>> states(group_states_.size());
  std::vector<bool> asked(group_states_.size(), false);
  for (auto it = disks_.rbegin(); it != disks_.rend(); ++it) {
    const AttachedStateFunction& ask = group_states_[it->group];
    std::optional<bool> attached;
    if (asks && ask) {
      if (!asked[it->group]) {
        states[it->group] = ask();
        asked[it->group] = true;
      }
      attached = IsAttached(states[it->group], it->path);
    }
    // Without a state to ask, a disk that perhaps never was attached is not reported for a
    // dismount that failed.
    const bool dismount_failed = std::find(failed.begin(), failed.end(), &*it) != failed.end() &&
                                 ((asks && ask) || !it->unsure);
    if (attached.value_or(dismount_failed)) out.left.push_back(it->path);
  }
  return out;
}

}  // namespace tessivar::operations
