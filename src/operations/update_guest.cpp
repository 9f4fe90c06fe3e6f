// The update operation: find the machine's disks, mount them, find the Windows partition, write
// the package under temporary names, remove older versions, dismount.
#include "operations/update_guest.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/unicode.h"
#include "fileutil/copy.h"
#include "fileutil/path.h"
#include "inventory/disk_query.h"
#include "operations/enable_pgpu.h"

namespace tessivar::operations {
namespace {

using fileutil::JoinPath;

constexpr std::string_view kSeparator = "-----------------------\n";

// The step texts of the progress and error lines.
constexpr std::string_view kStepText[5] = {
    "[1] 正在查找虚拟机的磁盘",     "[2] 正在挂载虚拟机的磁盘", "[3] 正在写入GPU-PV显卡驱动程序",
    "[4] 正在删除旧版本的驱动程序", "[5] 正在卸载虚拟机的磁盘",
};
enum Step { kFind, kMount, kWrite, kRemoveOld, kDismount };

// What marks a partition as the Windows one.
constexpr std::string_view kWindowsProbe = "Windows\\System32\\config\\SYSTEM";
constexpr std::string_view kFolderPrefix = "tessivar";

// System error codes that get a line of their own.
constexpr std::uint32_t kErrorWriteProtect = 19;
constexpr std::uint32_t kErrorNotReady = 21;
// "A device attached to the system is not functioning": what a write gets when the volume under
// it has gone (Wine gives it for a file system whose daemon has died).
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr std::uint32_t kErrorSharingViolation = 32;
constexpr std::uint32_t kErrorLockViolation = 33;
constexpr std::uint32_t kErrorHandleDiskFull = 39;
constexpr std::uint32_t kErrorDevNotExist = 55;
constexpr std::uint32_t kErrorDiskFull = 112;
constexpr std::uint32_t kErrorDeviceNotConnected = 1167;
constexpr std::uint32_t kErrorNoSuchDevice = 433;
constexpr std::uint32_t kFveLockedVolume = 0x80310000;  // FVE_E_LOCKED_VOLUME
// The tool's own: a file in the guest where a folder must be (bit 29, a code of an application).
constexpr std::uint32_t kFileInTheWay = 0x20000001;

constexpr std::string_view kHiberfil = "hiberfil.sys";

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() &&
         EqualsIgnoringAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

// The shell's output as lines of the tool's own: LF line breaks, blank lines at the end dropped.
std::string ShellText(std::string_view output) {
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

// Sizes as Windows shows them: GB of 2^30 bytes, one decimal.
std::string SizeText(std::uint64_t bytes) {
  const std::uint64_t tenths = ((bytes >> 20) * 10 + 512) / 1024;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
}

// A Chinese line for a failed file operation: what it means for the user, then the system's own
// message, which names the file.
std::string FileFailure(const Error& error) {
  std::string what;
  switch (error.code) {
    case kErrorDiskFull:
    case kErrorHandleDiskFull:
      what = "虚拟机的磁盘空间不足";
      break;
    case kErrorWriteProtect:
      what = "虚拟机的磁盘是只读的";
      break;
    case kErrorSharingViolation:
    case kErrorLockViolation:
      what = "文件正被其他程序使用";
      break;
    case kErrorNotReady:
    case kErrorGenFailure:
    case kErrorDevNotExist:
    case kErrorNoSuchDevice:
    case kErrorDeviceNotConnected:
      what = "虚拟机的磁盘已经断开";
      break;
    case platform::kErrorAccessDenied:
      what = "拒绝访问";
      break;
    case kFveLockedVolume:
      what = "卷被BitLocker锁定";
      break;
    case kFileInTheWay:
      what = "虚拟机中应是文件夹的地方是一个文件";
      break;
    default:
      what = "文件操作失败";
      break;
  }
  return what + "：" + error.message + "\n";
}

struct Folder {
  std::int64_t disk = 0;
  std::int64_t partition = 0;
  std::string path;
};

struct WindowsPartition {
  std::string disk_path;
  inventory::Partition partition;
  std::string root;
};

class Update {
 public:
  explicit Update(UpdateGuest& op) : op_(op), fs_(op.file_system) {}
  void Run();
  bool done() const { return done_; }

 private:
  enum class Outcome { kFailed, kInterrupted, kDone };

  // Runs Release when the stretch is left by any way, a throw included.
  struct ReleaseOnExit {
    Update& update;
    ~ReleaseOnExit() { update.Release(); }
  };

  bool FindDisks(std::vector<std::string>* files);
  bool Mount(const std::vector<std::string>& files);
  bool MountOne(const std::string& path, std::vector<WindowsPartition>* found,
                std::vector<std::string>* notes);
  bool MakeUsable(const std::string& path, inventory::MountedDisk* disk);
  bool Hibernated(const WindowsPartition& chosen);
  inventory::ShellResult Retrying(const std::function<inventory::ShellResult()>& run);
  Result<inventory::MountedDisk> ReadDisk(std::int64_t number, inventory::ShellResult* run);
  bool WriteGuest();
  bool WriteAll();
  Status MakeGuestFolders(std::string_view relative);
  void RemoveCreatedFolders();
  bool Recover();
  void ListExisting();
  bool WritePackage(const std::string& directory);
  bool WriteSystemFile(const SystemFile& file);
  bool RemoveOld();
  void Release();
  void Closing();

  void Print(std::string_view text) { op_.console.Write(text); }
  void Progress(Step step) { Print(std::string(kStepText[step]) + " ....\n"); }
  bool Fail(Step step, std::string_view detail) {
    Print(std::string(kStepText[step]) + " 错误\n");
    Print(kSeparator);
    Print(detail);
    return false;
  }
  bool Stop(Step step) {
    interrupted_ = true;
    return Fail(step, "操作被中断\n");
  }
  bool Interrupted() const { return flag_ != nullptr && flag_->load(); }
  // A failed copy stopped by the flag is the interruption, not a failure of the disk.
  bool FailCopy(Step step, const Error& error) {
    if (error.code == fileutil::kErrorCancelled && Interrupted()) return Stop(step);
    return FailFile(step, error);
  }
  // A failed file operation in the guest, its paths as the guest sees them.
  bool FailFile(Step step, const Error& error) {
    return Fail(step, FileFailure(Error{GuestPaths(error.message, root_), error.code}));
  }

  inventory::ShellResult Change(const std::string& command) {
    return op_.shell.Run(command, -1, platform::LaunchOptions{true});
  }
  // Q2 inside the stretch; nullopt when the shell cannot tell.
  std::optional<std::vector<inventory::VirtualDisk>> AttachedState();
  // Whether `path` is attached by `state`; nullopt when it cannot tell.
  std::optional<bool> IsAttached(const std::optional<std::vector<inventory::VirtualDisk>>& state,
                                 const std::string& path);
  const inventory::VirtualDisk* Find(const std::optional<std::vector<inventory::VirtualDisk>>& state,
                                     const std::string& path);
  std::string Guest(std::string_view relative) const { return JoinPath(root_, relative); }
  // Removes one of this run's temporary copies; a failure is shown, since it stays behind.
  void Discard(const std::string& relative);

  UpdateGuest& op_;
  platform::FileSystem& fs_;
  DriverPackage package_;
  const std::atomic<bool>* flag_ = nullptr;
  bool interrupted_ = false;
  bool done_ = false;

  std::vector<std::string> disks_;  // mounted, or perhaps mounted, in order
  std::vector<Folder> folders_;     // access-path folders, in order
  bool released_ = false;
  bool left_mounted_ = false;

  std::string root_;
  std::vector<std::string> created_;  // guest folders this run made, outermost first
  std::vector<std::string> old_versions_;  // guest folder names to remove
  int packages_written_ = 0;
  int files_written_ = 0;
  int old_removed_ = 0;
  int recovered_ = 0;
};

void Update::Run() {
  if (!MayEnable(op_.console, op_.Vm, op_.NameShared)) return;
  package_ = FindPackage(op_.PGpu, op_.shell, fs_);
  if (package_.directories.empty() && package_.files.empty()) {
    Print("找不到该显卡的驱动程序文件，没有可写入的驱动程序包\n");
    return Closing();
  }
  std::vector<std::string> files;
  if (!FindDisks(&files)) return Closing();

  const platform::InterruptibleScope interruptible(op_.interruption);
  flag_ = interruptible.flag();
  {
    const ReleaseOnExit release{*this};
    done_ = Mount(files) && WriteGuest() && RemoveOld();
  }
  // Before the stretch ends: after an interruption, End does not return.
  Closing();
}

bool Update::FindDisks(std::vector<std::string>* files) {
  Progress(kFind);
  const inventory::ShellResult drives_run =
      op_.shell.Run(inventory::DiskDriveCommand(op_.Vm.Name), 0);
  if (drives_run.error) return Fail(kFind, ShellText(drives_run.output));
  const Result<std::vector<inventory::DiskDrive>> drives =
      inventory::DecodeDiskDrives(drives_run.output);
  if (!drives.ok()) {
    return Fail(kFind, drives.error().message + "\n" + ShellText(drives_run.output));
  }
  std::set<std::string> seen;
  for (const inventory::DiskDrive& drive : *drives) {
    if (drive.IsPassThrough()) {
      Print("跳过直通磁盘：磁盘" +
            (drive.DiskNumber ? std::to_string(*drive.DiskNumber) : std::string("?")) + "\n");
    } else if (EndsWithIgnoringCase(drive.Path, ".vhds")) {
      // A VHD Set is shared between machines: another one may be using it.
      Print("跳过共享的虚拟磁盘：" + drive.Path + "\n");
    } else if (seen.insert(op_.lower(drive.Path)).second) {
      files->push_back(drive.Path);
    }
  }
  if (files->empty()) return Fail(kFind, "虚拟机没有虚拟磁盘文件\n");

  const inventory::ShellResult vhd_run =
      op_.shell.Run(inventory::VirtualDiskCommand(op_.Vm.Name), 0);
  if (vhd_run.error) return Fail(kFind, ShellText(vhd_run.output));
  const Result<std::vector<inventory::VirtualDisk>> vhds =
      inventory::DecodeVirtualDisks(vhd_run.output);
  if (!vhds.ok()) return Fail(kFind, vhds.error().message + "\n" + ShellText(vhd_run.output));
  std::vector<std::string> attached;
  for (const std::string& file : *files) {
    const std::string key = op_.lower(file);
    const auto vhd = std::find_if(vhds->begin(), vhds->end(), [&](const inventory::VirtualDisk& d) {
      return op_.lower(d.Path) == key;
    });
    // Only a file that Hyper-V names as the machine's own disk is mounted: never a parent of
    // a checkpoint chain, whose change would break every disk that depends on it.
    if (vhd == vhds->end()) return Fail(kFind, "无法读取虚拟磁盘的状态：" + file + "\n");
    if (vhd->Attached) attached.push_back(file);
  }
  if (attached.empty()) return true;
  std::string detail;
  for (const std::string& file : attached) detail += "虚拟机的磁盘已经挂载在主机上：" + file + "\n";
  detail += "如果它是被中断的运行留下的，请在PowerShell中运行以下命令卸载，然后重试：\n";
  for (const std::string& file : attached) detail += inventory::DismountVhdCommand(file) + "\n";
  return Fail(kFind, detail);
}

std::optional<std::vector<inventory::VirtualDisk>> Update::AttachedState() {
  const inventory::ShellResult run =
      op_.shell.Run(inventory::VirtualDiskCommand(op_.Vm.Name), 0, platform::LaunchOptions{true});
  if (run.error) return std::nullopt;
  Result<std::vector<inventory::VirtualDisk>> vhds = inventory::DecodeVirtualDisks(run.output);
  if (!vhds.ok()) return std::nullopt;
  return std::move(*vhds);
}

const inventory::VirtualDisk* Update::Find(
    const std::optional<std::vector<inventory::VirtualDisk>>& state, const std::string& path) {
  if (!state) return nullptr;
  const std::string key = op_.lower(path);
  for (const inventory::VirtualDisk& vhd : *state) {
    if (op_.lower(vhd.Path) == key) return &vhd;
  }
  return nullptr;
}

std::optional<bool> Update::IsAttached(
    const std::optional<std::vector<inventory::VirtualDisk>>& state, const std::string& path) {
  const inventory::VirtualDisk* vhd = Find(state, path);
  if (vhd == nullptr) return std::nullopt;
  return vhd->Attached;
}

inventory::ShellResult Update::Retrying(const std::function<inventory::ShellResult()>& run) {
  PauseFunction pause = op_.pause;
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

// Q3b, tried again while it fails; `run` gets the last answer.
Result<inventory::MountedDisk> Update::ReadDisk(std::int64_t number, inventory::ShellResult* run) {
  *run = Retrying([&] {
    return op_.shell.Run(inventory::DiskCommand(number), 0, platform::LaunchOptions{true});
  });
  if (run->error) return *run->error;
  return inventory::DecodeMountedDisk(run->output);
}

bool Update::Mount(const std::vector<std::string>& files) {
  Progress(kMount);
  std::vector<WindowsPartition> found;
  std::vector<std::string> notes;
  for (const std::string& path : files) {
    if (!MountOne(path, &found, &notes)) return false;
  }
  if (found.empty()) {
    std::string detail = "在虚拟机的磁盘上找不到Windows分区\n";
    for (const std::string& note : notes) detail += note;
    return Fail(kMount, detail);
  }
  std::size_t chosen = 1;
  if (found.size() > 1) {
    std::vector<std::string> entries;
    for (const WindowsPartition& w : found) {
      entries.push_back(w.disk_path + " 分区" + std::to_string(w.partition.PartitionNumber) + "（" +
                        SizeText(w.partition.Size) + "）");
    }
    chosen = op_.choose_partition(entries);
    if (Interrupted()) return Stop(kMount);
    if (chosen == 0 || chosen > found.size()) return Fail(kMount, "没有选择Windows分区\n");
  }
  if (Hibernated(found[chosen - 1])) return false;
  root_ = found[chosen - 1].root;
  return true;
}

// Fast Startup (on by default in Windows 10 and 11) leaves the guest's system hibernated: it
// resumes that on its next start, and whatever was written meanwhile is lost or damages the
// volume. Checked before anything is written.
bool Update::Hibernated(const WindowsPartition& chosen) {
  const std::string where = chosen.disk_path + " 分区" +
                            std::to_string(chosen.partition.PartitionNumber);
  const Result<bool> hibernated = IsHibernated(fs_, JoinPath(chosen.root, kHiberfil));
  if (!hibernated.ok()) {
    Fail(kMount, where + "：无法读取该卷：" + GuestPaths(hibernated.error().message, chosen.root) +
                     "\n");
    return true;
  }
  if (!*hibernated) return false;
  Fail(kMount, "虚拟机中的Windows处于休眠状态（快速启动），现在写入的文件会在它下次启动时丢失或损坏磁盘：" +
                   where + "\n" +
                   "请启动虚拟机，在其中运行 shutdown /s /t 0 完全关机（或者在虚拟机中关闭快速启动），然后重试\n");
  return true;
}

bool Update::MountOne(const std::string& path, std::vector<WindowsPartition>* found,
                      std::vector<std::string>* notes) {
  const inventory::ShellResult mount = Change(inventory::MountVhdCommand(path));
  Result<inventory::MountedDisk> disk = mount.error ? Result<inventory::MountedDisk>(*mount.error)
                                                    : inventory::DecodeMountedDisk(mount.output);
  if (disk.ok()) {
    disks_.push_back(path);
  } else {
    // The mount may have attached the disk all the same; after an interruption there is no
    // time to ask, and a dismount of a disk that is not attached does no harm.
    if (Interrupted()) {
      disks_.push_back(path);
      return Stop(kMount);
    }
    const std::optional<std::vector<inventory::VirtualDisk>> state = AttachedState();
    const inventory::VirtualDisk* vhd = Find(state, path);
    if (vhd == nullptr || vhd->Attached) disks_.push_back(path);
    // Attached: Mount-VHD returned the disk before Windows had it ready. Read it again.
    if (vhd != nullptr && vhd->Attached && vhd->DiskNumber) {
      inventory::ShellResult again;
      disk = ReadDisk(*vhd->DiskNumber, &again);
    }
    if (Interrupted()) return Stop(kMount);
    if (!disk.ok()) {
      std::string detail = "无法挂载虚拟机的磁盘：" + path + "\n";
      if (!mount.error) detail += disk.error().message + "\n";
      return Fail(kMount, detail + ShellText(mount.output));
    }
  }
  if (Interrupted()) return Stop(kMount);
  if (!MakeUsable(path, &*disk)) return false;
  const std::int64_t number = disk->Number;
  if (disk->IsBlank()) {
    Print("跳过没有分区的磁盘：" + path + "\n");
    notes->push_back(path + "：磁盘上没有分区\n");
    return true;
  }
  const inventory::ShellResult listed = Retrying([&] {
    return op_.shell.Run(inventory::PartitionCommand(number), 0, platform::LaunchOptions{true});
  });
  if (Interrupted()) return Stop(kMount);
  if (listed.error) {
    return Fail(kMount, "无法读取虚拟机磁盘的分区：" + path + "\n" + ShellText(listed.output));
  }
  const Result<std::vector<inventory::Partition>> partitions =
      inventory::DecodePartitions(listed.output);
  if (!partitions.ok()) {
    return Fail(kMount, "无法读取虚拟机磁盘的分区：" + path + "\n" + partitions.error().message +
                            "\n" + ShellText(listed.output));
  }
  if (partitions->empty()) notes->push_back(path + "：磁盘上没有分区\n");
  for (const inventory::Partition& partition : *partitions) {
    const std::string where = path + " 分区" + std::to_string(partition.PartitionNumber);
    const inventory::PartitionKind kind = inventory::KindOf(partition);
    if (kind == inventory::PartitionKind::kLinux) notes->push_back(where + "：Linux分区\n");
    if (kind != inventory::PartitionKind::kData) continue;
    // A new empty folder: needs no free drive letter, works with automount off, and can
    // collide with nothing.
    Result<std::string> folder = fs_.MakeTemporaryDirectory(kFolderPrefix);
    if (!folder.ok()) return Fail(kMount, "无法创建临时文件夹：" + folder.error().message + "\n");
    folders_.push_back({number, partition.PartitionNumber, *folder});
    const inventory::ShellResult added = Retrying([&] {
      return Change(inventory::AddAccessPathCommand(number, partition.PartitionNumber, *folder));
    });
    if (Interrupted()) return Stop(kMount);
    if (added.error) {
      notes->push_back(where + "：无法读取该卷\n" + ShellText(added.output));
      continue;
    }
    const Result<platform::FileStatus> probe = fs_.Stat(JoinPath(*folder, kWindowsProbe));
    if (probe.ok() && !probe->is_directory) {
      found->push_back({path, partition, *folder});
    } else if (!probe.ok() && probe.error().code == kFveLockedVolume) {
      notes->push_back(where + "：卷被BitLocker锁定，请先在虚拟机中暂停BitLocker保护\n");
    } else if (!probe.ok() && !platform::IsNotFound(probe.error())) {
      notes->push_back(where + "：无法读取该卷：" + probe.error().message + "\n");
    } else {
      notes->push_back(where + "：没有Windows系统\n");
    }
  }
  return true;
}

// An offline or read-only disk is brought online and made writable, one Set-Disk each (they are
// separate parameter sets), then read again: a SAN policy can keep it as it was. A disk that
// Windows holds offline because its signature is another disk's is left alone: bringing it
// online makes Windows write a new signature into the guest's disk, which may then not boot.
bool Update::MakeUsable(const std::string& path, inventory::MountedDisk* disk) {
  if (disk->Collides()) {
    return Fail(kMount,
                "虚拟机的磁盘与主机上的另一个磁盘签名相同，Windows使它保持脱机：" + path + "\n" +
                    "使它联机会让Windows改写虚拟机磁盘的签名，虚拟机可能因此无法启动。"
                    "请先卸载或分离主机上签名相同的另一个磁盘（例如复制出这个磁盘的原盘），然后重试\n");
  }
  if (!disk->IsOffline && !disk->IsReadOnly) return true;
  const std::int64_t number = disk->Number;
  if (disk->IsOffline) {
    const inventory::ShellResult online = Change(inventory::SetDiskOnlineCommand(number));
    if (Interrupted()) return Stop(kMount);
    if (online.error) {
      return Fail(kMount, "无法使虚拟机的磁盘联机：" + path + "\n" + ShellText(online.output));
    }
  }
  if (disk->IsReadOnly) {
    const inventory::ShellResult writable = Change(inventory::SetDiskWritableCommand(number));
    if (Interrupted()) return Stop(kMount);
    if (writable.error) {
      return Fail(kMount, "虚拟机的磁盘是只读的：" + path + "\n" + ShellText(writable.output));
    }
  }
  inventory::ShellResult run;
  Result<inventory::MountedDisk> again = ReadDisk(number, &run);
  if (Interrupted()) return Stop(kMount);
  if (!again.ok()) {
    std::string detail = "无法读取虚拟机的磁盘：" + path + "\n";
    if (!run.error) detail += again.error().message + "\n";
    return Fail(kMount, detail + ShellText(run.output));
  }
  if (again->IsOffline) {
    return Fail(kMount, "虚拟机的磁盘仍然脱机，可能是主机的SAN策略使然：" + path + "\n");
  }
  if (again->IsReadOnly) return Fail(kMount, "虚拟机的磁盘仍然是只读的：" + path + "\n");
  *disk = *again;
  return true;
}

// A run that fails takes away again the folders it made on the way, when still empty: the
// guest's files are then as before, empty folders included.
bool Update::WriteGuest() {
  const bool written = WriteAll();
  if (!written) RemoveCreatedFolders();
  return written;
}

Status Update::MakeGuestFolders(std::string_view relative) {
  std::string prefix;
  for (std::size_t start = 0; start <= relative.size();) {
    std::size_t end = relative.find('\\', start);
    if (end == std::string_view::npos) end = relative.size();
    prefix = JoinPath(prefix, relative.substr(start, end - start));
    start = end + 1;
    const Result<platform::FileStatus> status = fs_.Stat(Guest(prefix));
    if (status.ok() && !status->is_directory) return Error{Guest(prefix), kFileInTheWay};
    if (status.ok()) continue;
    if (!platform::IsNotFound(status.error())) return status.error();
    if (Status made = fs_.MakeDirectory(Guest(prefix), false); !made.ok()) return made;
    created_.push_back(prefix);
  }
  return Ok();
}

void Update::RemoveCreatedFolders() {
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    (void)fs_.RemoveEmptyDirectory(Guest(*it));
  }
  created_.clear();
}

bool Update::WriteAll() {
  Progress(kWrite);
  bool wow64 = false;
  for (const SystemFile& file : package_.files) {
    wow64 = wow64 || fileutil::ParentPath(file.destination) == kSysWow64Folder;
  }
  // Only below the partition's root: the root is the mount folder, itself a reparse point. A
  // link in the guest would lead the writes elsewhere, onto the host's own disks even.
  for (const std::string_view folder : {kGuestRepository, kGuestSysWow64}) {
    const Result<bool> linked = fileutil::IsLinkedBelow(fs_, root_, folder);
    if (!linked.ok()) return FailFile(kWrite, linked.error());
    if (*linked) {
      return Fail(kWrite,
                  "虚拟机中的文件夹是链接，为安全起见不写入：" + std::string(folder) + "\n");
    }
  }
  if (Status made = MakeGuestFolders(kGuestRepository); !made.ok()) {
    return FailFile(kWrite, made.error());
  }
  if (wow64) {
    if (Status made = MakeGuestFolders(kGuestSysWow64); !made.ok()) {
      return FailFile(kWrite, made.error());
    }
  }
  if (!Recover()) return false;
  if (Interrupted()) return Stop(kWrite);
  ListExisting();
  for (const std::string& directory : package_.directories) {
    if (!WritePackage(directory)) return false;
    if (Interrupted()) return Stop(kWrite);
  }
  for (const SystemFile& file : package_.files) {
    if (!WriteSystemFile(file)) return false;
    if (Interrupted()) return Stop(kWrite);
  }
  return true;
}

// An earlier run cut off (power lost, the disk pulled) may have left its temporary names: a
// copy being written goes, a folder moved aside goes back where its replacement never came.
bool Update::Recover() {
  const auto remove = [this](const std::string& relative) {
    Status removed = fileutil::RemoveUnlessLinkedBelow(fs_, root_, relative);
    if (!removed.ok()) return FailFile(kWrite, removed.error());
    ++recovered_;
    return true;
  };
  Result<std::vector<std::string>> names = fs_.ListDirectory(Guest(kGuestRepository));
  if (!names.ok()) return FailFile(kWrite, names.error());
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    const std::string relative = JoinPath(kGuestRepository, name);
    if (EndsWithIgnoringCase(name, kNewSuffix) || EndsWithIgnoringCase(name, kGoneSuffix)) {
      if (!remove(relative)) return false;
    } else if (EndsWithIgnoringCase(name, kOldSuffix)) {
      const std::string package =
          JoinPath(kGuestRepository, name.substr(0, name.size() - kOldSuffix.size()));
      const Result<platform::FileStatus> status = fs_.Stat(Guest(package));
      if (status.ok()) {
        if (!remove(relative)) return false;
      } else if (platform::IsNotFound(status.error())) {
        if (Status back = fs_.Rename(Guest(relative), Guest(package), false); !back.ok()) {
          return FailFile(kWrite, back.error());
        }
        ++recovered_;
      } else {
        return FailFile(kWrite, status.error());
      }
    }
  }
  for (const std::string_view folder : {kGuestSystem32, kGuestSysWow64}) {
    Result<std::vector<std::string>> files = fs_.ListDirectory(Guest(folder));
    if (!files.ok()) {
      if (platform::IsNotFound(files.error())) continue;
      return FailFile(kWrite, files.error());
    }
    for (const std::string& name : *files) {
      if (EndsWithIgnoringCase(name, kNewSuffix) && !remove(JoinPath(folder, name))) return false;
    }
  }
  if (recovered_ > 0) {
    Print("已清理上次中断的运行留下的" + std::to_string(recovered_) + "个临时文件或文件夹\n");
  }
  return true;
}

// Says what the guest has of the same drivers, and settles which older versions go: those that
// the host's own driver store no longer holds. A folder that is a link stays, as does any name
// that is not a version of a driver being written.
void Update::ListExisting() {
  std::set<std::string> written;
  std::set<std::string> parts;
  for (const std::string& directory : package_.directories) {
    const std::string name = fileutil::BaseName(directory);
    written.insert(AsciiLower(name));
    if (std::string part = InfPart(name); !part.empty()) parts.insert(std::move(part));
  }
  Result<std::vector<std::string>> names = fs_.ListDirectory(Guest(kGuestRepository));
  std::vector<std::string> guest = names.ok() ? std::move(*names) : std::vector<std::string>{};
  std::sort(guest.begin(), guest.end());
  std::string lines;
  for (const std::string& name : guest) {
    // Only folders are versions of a package: a file of such a name is not one, and stays.
    const Result<platform::FileStatus> status = fs_.Stat(Guest(JoinPath(kGuestRepository, name)));
    if (status.ok() && !status->is_directory) continue;
    const std::string part = InfPart(name);
    if (written.count(AsciiLower(name)) != 0) {
      lines += name + "：当前版本，将重新写入\n";
      continue;
    }
    if (part.empty() || parts.count(part) == 0) continue;
    bool host_has = false;
    for (const std::string& directory : package_.directories) {
      if (InfPart(fileutil::BaseName(directory)) != part) continue;
      host_has = host_has || fs_.Stat(JoinPath(fileutil::ParentPath(directory), name)).ok();
    }
    const Result<bool> linked =
        fileutil::IsLinkedBelow(fs_, root_, JoinPath(kGuestRepository, name));
    if (host_has) {
      lines += name + "：旧版本，主机仍在使用，将保留\n";
    } else if (!linked.ok() || *linked) {
      lines += name + "：旧版本，是链接，将保留\n";
    } else {
      lines += name + "：旧版本，将删除\n";
      old_versions_.push_back(name);
    }
  }
  if (lines.empty()) {
    Print("虚拟机中还没有这些驱动程序的驱动程序包\n");
  } else {
    Print("虚拟机中已有的同一驱动程序的驱动程序包：\n" + lines);
  }
}

void Update::Discard(const std::string& relative) {
  const Status removed = fileutil::RemoveUnlessLinkedBelow(fs_, root_, relative);
  if (!removed.ok()) Print("无法删除临时文件：" + removed.error().message + "\n");
}

// The copy goes to a temporary name and takes the package's name only when whole; the folder it
// replaces is moved aside first, since a directory cannot be renamed over another.
bool Update::WritePackage(const std::string& directory) {
  const std::string package = JoinPath(kGuestRepository, fileutil::BaseName(directory));
  const std::string fresh = package + std::string(kNewSuffix);
  const std::string aside = package + std::string(kOldSuffix);
  // A file of the package's name is nothing of ours to replace.
  if (const Result<platform::FileStatus> in_the_way = fs_.Stat(Guest(package));
      in_the_way.ok() && !in_the_way->is_directory) {
    return FailFile(kWrite, Error{Guest(package), kFileInTheWay});
  }
  if (Status copied = fileutil::CopyDir(fs_, directory, Guest(fresh), flag_); !copied.ok()) {
    Discard(fresh);
    return FailCopy(kWrite, copied.error());
  }
  const Result<platform::FileStatus> existing = fs_.Stat(Guest(package));
  if (!existing.ok() && !platform::IsNotFound(existing.error())) {
    Discard(fresh);
    return FailFile(kWrite, existing.error());
  }
  if (existing.ok()) {
    if (Status moved = fs_.Rename(Guest(package), Guest(aside), false); !moved.ok()) {
      Discard(fresh);
      return FailFile(kWrite, moved.error());
    }
  }
  if (Status placed = fs_.Rename(Guest(fresh), Guest(package), false); !placed.ok()) {
    if (existing.ok() && !fs_.Rename(Guest(aside), Guest(package), false).ok()) {
      Print("无法恢复原来的驱动程序包，下次运行时会恢复：" + aside + "\n");
    }
    Discard(fresh);
    return FailFile(kWrite, placed.error());
  }
  ++packages_written_;
  if (existing.ok()) Discard(aside);
  return true;
}

bool Update::WriteSystemFile(const SystemFile& file) {
  const std::string_view folder =
      fileutil::ParentPath(file.destination) == kSysWow64Folder ? kGuestSysWow64 : kGuestSystem32;
  const std::string target = JoinPath(folder, fileutil::BaseName(file.destination));
  const std::string fresh = target + std::string(kNewSuffix);
  if (Status copied = fileutil::CopyDir(fs_, file.source, Guest(fresh), flag_); !copied.ok()) {
    Discard(fresh);
    return FailCopy(kWrite, copied.error());
  }
  Status placed = fs_.Rename(Guest(fresh), Guest(target), true);
  // A read-only file is not replaced: it is made writable for the rename, and read-only again
  // should the rename still fail.
  if (!placed.ok() && placed.error().code == platform::kErrorAccessDenied) {
    const Result<platform::FileStatus> status = fs_.Stat(Guest(target));
    if (status.ok() && status->read_only && fs_.SetReadOnly(Guest(target), false).ok()) {
      placed = fs_.Rename(Guest(fresh), Guest(target), true);
      if (!placed.ok()) (void)fs_.SetReadOnly(Guest(target), true);
    }
  }
  if (!placed.ok()) {
    Discard(fresh);
    return FailFile(kWrite, placed.error());
  }
  ++files_written_;
  return true;
}

// Each old version is renamed out of the guest's sight first, so that a removal cut short leaves
// no half of a package under a package's name; the next run removes what is left.
bool Update::RemoveOld() {
  Progress(kRemoveOld);
  for (const std::string& name : old_versions_) {
    const std::string package = JoinPath(kGuestRepository, name);
    const std::string gone = package + std::string(kGoneSuffix);
    const Result<bool> linked = fileutil::IsLinkedBelow(fs_, root_, package);
    if (!linked.ok()) return FailFile(kRemoveOld, linked.error());
    if (*linked) continue;
    if (Status moved = fs_.Rename(Guest(package), Guest(gone), false); !moved.ok()) {
      return FailFile(kRemoveOld, moved.error());
    }
    ++old_removed_;
    if (Status removed = fileutil::RemoveUnlessLinkedBelow(fs_, root_, gone); !removed.ok()) {
      return FailFile(kRemoveOld, removed.error());
    }
    if (Interrupted()) return Stop(kRemoveOld);
  }
  return true;
}

// Undoes every mount in reverse. After an interruption the access paths are not removed through
// the shell: the disks are dismounted first, as the time left is short (3 s after a close).
void Update::Release() {
  if (released_) return;
  released_ = true;
  if (disks_.empty() && folders_.empty()) return;
  Progress(kDismount);
  const bool hurry = Interrupted();
  std::string folder_lines;
  const auto remove_folder = [&](const Folder& folder) {
    // Only an empty folder is removed: a volume still mounted there is never deleted into.
    if (!fs_.RemoveEmptyDirectory(folder.path).ok()) {
      folder_lines += "无法删除临时文件夹：" + folder.path + "\n";
    }
  };
  if (!hurry) {
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      const inventory::ShellResult removed =
          Change(inventory::RemoveAccessPathCommand(it->disk, it->partition, it->path));
      if (removed.error) (void)fs_.DeleteMountPoint(it->path);
      remove_folder(*it);
    }
  }
  std::string outputs;
  std::vector<std::string> failed;
  for (auto it = disks_.rbegin(); it != disks_.rend(); ++it) {
    const inventory::ShellResult dismounted = Change(inventory::DismountVhdCommand(*it));
    if (dismounted.error) {
      failed.push_back(*it);
      outputs += ShellText(dismounted.output);
    }
  }
  if (hurry) {
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      (void)fs_.DeleteMountPoint(it->path);
      remove_folder(*it);
    }
  }
  // The check: a disk still attached, or one whose dismount failed when the shell cannot tell.
  std::vector<std::string> left;
  const std::optional<std::vector<inventory::VirtualDisk>> state = AttachedState();
  for (auto it = disks_.rbegin(); it != disks_.rend(); ++it) {
    const std::optional<bool> attached = IsAttached(state, *it);
    const bool dismount_failed = std::find(failed.begin(), failed.end(), *it) != failed.end();
    if (attached.value_or(dismount_failed)) left.push_back(*it);
  }
  if (!left.empty()) {
    left_mounted_ = true;
    std::string detail = outputs + "无法卸载虚拟机的磁盘，请手动运行：\n";
    for (const std::string& path : left) detail += inventory::DismountVhdCommand(path) + "\n";
    Fail(kDismount, detail);
  }
  Print(folder_lines);
}

void Update::Closing() {
  const bool changed = packages_written_ + files_written_ + old_removed_ + recovered_ > 0;
  const std::string summary = "写入" + std::to_string(packages_written_) + "个驱动程序包、" +
                              std::to_string(files_written_) + "个系统文件，删除" +
                              std::to_string(old_removed_) + "个旧版本";
  std::string line;
  if (done_) {
    line = "已经更新虚拟机中的GPU-PV显卡驱动程序：" + summary;
  } else {
    if (interrupted_) {
      line = "更新虚拟机中的GPU-PV显卡驱动程序被中断";
    } else {
      line = changed ? "没有完成更新虚拟机中的GPU-PV显卡驱动程序"
                     : "没有更新虚拟机中的GPU-PV显卡驱动程序";
    }
    line += changed ? "：已经" + summary + "，其余文件保持原样" : "，虚拟机中的文件没有改动";
  }
  if (left_mounted_) line += "；虚拟机的磁盘仍挂载在主机上，请按上面的命令卸载后再启动虚拟机";
  Print(line + "\n");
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

Result<bool> IsHibernated(platform::FileSystem& fs, std::string_view hiberfil_sys) {
  Result<std::unique_ptr<platform::File>> file = fs.OpenForReading(hiberfil_sys);
  if (!file.ok()) {
    if (platform::IsNotFound(file.error())) return false;
    return file.error();
  }
  char head[4] = {};
  std::size_t have = 0;
  while (have < sizeof head) {
    const Result<std::size_t> got = (*file)->Read(head + have, sizeof head - have);
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    have += *got;
  }
  (void)(*file)->Close();
  const std::string_view signature(head, have);
  return signature == "hibr" || signature == "HIBR";
}

std::string GuestPaths(std::string_view message, std::string_view root) {
  std::string out;
  const std::string lower = AsciiLower(message);
  const std::string prefix = AsciiLower(std::string(root) + "\\");
  for (std::size_t i = 0; i < message.size();) {
    if (!root.empty() && lower.compare(i, prefix.size(), prefix) == 0) {
      out += "C:\\";
      i += prefix.size();
      // The guest path up to the end of the operation's path: ": <system message>".
      const std::size_t end = std::min(message.find(": ", i), message.size());
      std::string path(message.substr(i, end - i));
      for (std::size_t at; (at = path.find(kNewSuffix)) != std::string::npos;) {
        path.erase(at, kNewSuffix.size());
      }
      out += path;
      i = end;
      continue;
    }
    out.push_back(message[i]);
    ++i;
  }
  return out;
}

bool UpdateGuest::Exec() {
  Update update(*this);
  update.Run();
  return update.done();
}

}  // namespace tessivar::operations
