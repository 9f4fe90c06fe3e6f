// The update operation, a composition of a guest disk session (find, mount, dismount) and the
// guest's driver store (write under temporary names, remove older versions): the steps' lines.
#include "operations/update_guest.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <utility>

#include "base/scope_exit.h"
#include "base/unicode.h"
#include "fileutil/copy.h"
#include "fileutil/path.h"
#include "inventory/disk_query.h"
#include "operations/enable_pgpu.h"
#include "operations/guest_session.h"
#include "operations/linux_delivery.h"
#include "operations/machine_disks.h"
#include "operations/overview.h"
#include "operations/shell_query.h"

namespace tessivar::operations {
namespace {

using fileutil::JoinPath;

// The step texts of the progress and error lines.
constexpr std::string_view kStepText[5] = {
    "[1] 正在查找虚拟机的磁盘",     "[2] 正在挂载虚拟机的磁盘", "[3] 正在写入GPU-PV显卡驱动程序",
    "[4] 正在删除旧版本的驱动程序", "[5] 正在卸载虚拟机的磁盘",
};
enum Step { kFind, kMount, kWrite, kRemoveOld, kDismount };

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
    case platform::kFveLockedVolume:
      what = "卷被BitLocker锁定";
      break;
    case kFileInTheWay:
      what = "虚拟机中应是文件夹的地方是一个文件";
      break;
    default:
      what = "文件操作失败";
      break;
  }
  return what + "：" + error.message() + "\n";
}

// The copy's progress as events: bytes and files so far, of the package's totals.
class ProgressEvents final : public fileutil::CopyProgress {
 public:
  ProgressEvents(EventSink& events, const TreeSize& total) : events_(events), total_(total) {}
  void Copied(std::uint64_t bytes) override {
    bytes_ += bytes;
    events_.Progress(bytes_, total_.bytes, files_, total_.files);
  }
  void FileDone() override {
    ++files_;
    events_.Progress(bytes_, total_.bytes, files_, total_.files);
  }

 private:
  EventSink& events_;
  TreeSize total_;
  std::uint64_t bytes_ = 0;
  std::uint64_t files_ = 0;
};

class Update {
 public:
  explicit Update(UpdateGuest& op) : op_(op), fs_(op.file_system) {}
  void Run();
  const UpdateOutcome& outcome() const { return outcome_; }

 private:
  bool FindDisks(std::vector<std::string>* files);
  bool Mount(const std::vector<std::string>& files);
  bool WriteGuest();
  bool WriteAll();
  bool RemoveOld();
  void Release();
  void Closing();

  void Print(std::string_view text) { op_.events.Note(text); }
  void Progress(Step step) { op_.events.StepStarted(kStepText[step]); }
  bool Fail(Step step, std::string_view detail, FailureKind kind = FailureKind::kShell) {
    if (!outcome_.failure) {
      outcome_.failure = kind;
      outcome_.failed_step = static_cast<int>(step) + 1;
    }
    op_.events.StepFailed(kStepText[step], kind, detail);
    return false;
  }
  bool Stop(Step step) {
    interrupted_ = true;
    return Fail(step, "操作被中断\n", FailureKind::kInterrupted);
  }
  bool Interrupted() const { return flag_ != nullptr && flag_->load(); }
  // A failed copy stopped by the flag is the interruption, not a failure of the disk.
  bool FailCopy(Step step, const Error& error) {
    if (error.code == fileutil::kErrorCancelled && Interrupted()) return Stop(step);
    return FailFile(step, error);
  }
  // A failed file operation in the guest, its paths as the guest sees them.
  bool FailFile(Step step, const Error& error) {
    return Fail(step, FileFailure(GuestPaths(error, root_)), FailureKind::kFile);
  }
  bool Hibernated(const GuestPartition& chosen);
  void RunLinux();

  UpdateGuest& op_;
  platform::FileSystem& fs_;
  DriverPackage package_;
  UpdateOutcome outcome_;
  const std::atomic<bool>* flag_ = nullptr;
  bool interrupted_ = false;
  bool left_mounted_ = false;
  std::optional<GuestDiskSession> session_;
  std::optional<GuestDriverStore> store_holder_;
  GuestDriverStore* store_ = nullptr;  // once the Windows partition is chosen
  std::string root_;                   // its access-path folder
  bool linux_ = false;                 // no Windows partition, a Linux one: the Linux way
  std::string delivery_path_;          // a Linux guest's delivery disk
  bool delivery_attached_ = false;     // among the machine's drives
};

void Update::Run() {
  op_.events.Separator();
  if (const std::optional<std::string_view> refusal = UpdateRefusal(op_.Vm, op_.NameShared)) {
    Print(*refusal);
    outcome_.failure = FailureKind::kRefused;
    return;
  }
  package_ = FindPackage(op_.PGpu, op_.shell, fs_);
  if (package_.directories.empty() && package_.files.empty()) {
    Print("找不到该显卡的驱动程序文件，没有可写入的驱动程序包\n");
    return Closing();
  }
  std::vector<std::string> files;
  if (!FindDisks(&files)) return Closing();

  const platform::InterruptibleScope interruptible(op_.interruption);
  flag_ = interruptible.flag();
  GuestSessionOptions options;
  options.access = DiskAccess::kWritable;
  options.release = ReleaseOrder::kAccessPathsFirst;
  options.flag = flag_;
  options.attached_state = AttachedStateOf(op_.shell, op_.Vm.Name);
  options.pause = op_.pause;
  session_.emplace(op_.shell, fs_, op_.lower, std::move(options));
  {
    // Release runs when the stretch is left by any way, a throw included.
    const ScopeExit release([this] { Release(); });
    outcome_.done = Mount(files) && WriteGuest() && RemoveOld();
  }
  if (linux_) RunLinux();
  // Before the stretch ends: after an interruption, End does not return.
  Closing();
}

bool Update::FindDisks(std::vector<std::string>* files) {
  Progress(kFind);
  const Result<std::vector<inventory::DiskDrive>> drives = QueryRecords(
      op_.shell, inventory::DiskDriveCommand(op_.Vm.Name), inventory::DecodeDiskDrives, false);
  if (!drives.ok()) return Fail(kFind, drives.error().message());
  const std::vector<MachineDrive> machine_drives = DrivesOf(*drives);
  // No file behind any drive: the refusal needs no list of files.
  Result<std::vector<inventory::VirtualDisk>> vhds = std::vector<inventory::VirtualDisk>{};
  if (HasFileDrive(machine_drives)) {
    vhds = QueryRecords(op_.shell, inventory::VirtualDiskCommand(op_.Vm.Name),
                        inventory::DecodeVirtualDisks, false);
    if (!vhds.ok()) return Fail(kFind, vhds.error().message());
  }
  const DiskChoice choice = ChooseDisks(machine_drives, *vhds, op_.lower);
  for (const SkippedDrive& skipped : choice.skipped) {
    if (skipped.kind == SkippedDrive::kPassThrough) {
      const std::optional<std::int64_t>& number = skipped.drive.DiskNumber;
      Print("跳过直通磁盘：磁盘" + (number ? std::to_string(*number) : std::string("?")) + "\n");
    } else {
      Print("跳过共享的虚拟磁盘：" + skipped.drive.Path + "\n");
    }
  }
  switch (choice.refusal) {
    case DiskChoice::kNone:
      // A Linux guest's delivery disk is no disk of the guest's own: it is never looked into here.
      delivery_path_ = DeliveryDiskPath(choice.files.front(), op_.Vm.Name);
      for (const std::string& file : choice.files) {
        if (op_.lower(file) == op_.lower(delivery_path_)) {
          delivery_attached_ = true;
        } else {
          files->push_back(file);
        }
      }
      if (files->empty()) return Fail(kFind, "虚拟机没有虚拟磁盘文件\n", FailureKind::kRefused);
      return true;
    case DiskChoice::kNoDrive:
    case DiskChoice::kNoFile:
      return Fail(kFind, "虚拟机没有虚拟磁盘文件\n", FailureKind::kRefused);
    case DiskChoice::kNotListed: {
      std::string detail;
      for (const std::string& file : choice.refused)
        detail += "无法读取虚拟磁盘的状态：" + file + "\n";
      return Fail(kFind, detail, FailureKind::kRefused);
    }
    case DiskChoice::kAttached:
      break;
  }
  std::string detail;
  for (const std::string& file : choice.refused)
    detail += "虚拟机的磁盘已经挂载在主机上：" + file + "\n";
  detail += "如果它是被中断的运行留下的，请在PowerShell中运行以下命令卸载，然后重试：\n";
  for (const std::string& file : choice.refused)
    detail += inventory::DismountVhdCommand(file) + "\n";
  return Fail(kFind, detail, FailureKind::kRefused);
}

bool Update::Mount(const std::vector<std::string>& files) {
  Progress(kMount);
  const auto opened = session_->Open(files);
  for (const std::string& line : session_->skipped()) Print(line);
  if (!opened.ok()) {
    if (opened.error().kind == GuestDiskSession::OpenFailure::Kind::kInterrupted) {
      return Stop(kMount);
    }
    return Fail(kMount, opened.error().lines);
  }
  const std::vector<GuestPartition>& found = opened->windows;
  if (found.empty() && opened->has_linux && !opened->bitlocker) {
    Print("虚拟机的磁盘上没有Windows分区，而有Linux分区：这是Linux虚拟机，"
          "GPU-PV的文件写入它的交付盘\n");
    linux_ = true;
    const GuestDiskSession::Released released = session_->Release(ReleaseOrder::kAccessPathsFirst);
    if (!released.left.empty()) {
      linux_ = false;
      left_mounted_ = true;
      std::string detail = released.outputs + "无法卸载虚拟机的磁盘，请手动运行：\n";
      for (const std::string& path : released.left) {
        detail += inventory::DismountVhdCommand(path) + "\n";
      }
      return Fail(kMount, detail, FailureKind::kShell);
    }
    return false;
  }
  if (found.empty()) {
    std::string detail = "在虚拟机的磁盘上找不到Windows分区\n";
    for (const std::string& note : opened->notes) detail += note;
    return Fail(kMount, detail, FailureKind::kRefused);
  }
  std::size_t chosen = 1;
  if (found.size() > 1) {
    std::vector<std::string> entries;
    for (const GuestPartition& w : found) {
      entries.push_back(w.disk_path + " 分区" + std::to_string(w.partition.PartitionNumber) + "（" +
                        SizeText(w.partition.Size) + "）");
    }
    chosen = op_.choose_partition(entries);
    if (Interrupted()) return Stop(kMount);
    if (chosen == 0 || chosen > found.size())
      return Fail(kMount, "没有选择Windows分区\n", FailureKind::kNoChoice);
  }
  if (Hibernated(found[chosen - 1])) return false;
  root_ = found[chosen - 1].root;
  store_ = &store_holder_.emplace(fs_, root_);
  return true;
}

// Fast Startup (on by default in Windows 10 and 11) leaves the guest's system hibernated: it
// resumes that on its next start, and whatever was written meanwhile is lost or damages the
// volume. Checked before anything is written.
bool Update::Hibernated(const GuestPartition& chosen) {
  const std::string where =
      chosen.disk_path + " 分区" + std::to_string(chosen.partition.PartitionNumber);
  const Result<bool> hibernated = IsHibernated(fs_, JoinPath(chosen.root, kHibernationFile));
  if (!hibernated.ok()) {
    Fail(kMount,
         where + "：无法读取该卷：" + GuestPaths(hibernated.error(), chosen.root).message() + "\n");
    return true;
  }
  if (!*hibernated) return false;
  Fail(kMount,
       "虚拟机中的Windows处于休眠状态（快速启动），现在写入的文件会在它下次启动时丢失或损坏磁盘：" +
           where + "\n" +
           "请启动虚拟机，在其中运行 shutdown /s /t 0 "
           "完全关机（或者在虚拟机中关闭快速启动），然后重试\n",
       FailureKind::kRefused);
  return true;
}

// A run that fails takes away again the folders it made on the way, when still empty: the
// guest's files are then as before, empty folders included.
bool Update::WriteGuest() {
  const bool written = WriteAll();
  if (!written) store_->RemoveCreatedFolders();
  return written;
}

bool Update::WriteAll() {
  Progress(kWrite);
  bool wow64 = false;
  for (const SystemFile& file : package_.files) {
    wow64 = wow64 || fileutil::ParentPath(file.destination) == kSysWow64Folder;
  }
  const Result<std::optional<std::string>> linked = store_->LinkedFolder();
  if (!linked.ok()) return FailFile(kWrite, linked.error());
  if (*linked) {
    return Fail(kWrite, "虚拟机中的文件夹是链接，为安全起见不写入：" + **linked + "\n",
                FailureKind::kRefused);
  }
  if (Status made = store_->MakeFolders(wow64); !made.ok()) {
    return FailFile(kWrite, made.error());
  }
  if (Status recovered = store_->Recover(); !recovered.ok()) {
    return FailFile(kWrite, recovered.error());
  }
  if (store_->recovered() > 0) {
    Print("已清理上次中断的运行留下的" + std::to_string(store_->recovered()) +
          "个临时文件或文件夹\n");
  }
  if (Interrupted()) return Stop(kWrite);
  const std::string lines = store_->PlanOldVersions(package_);
  Print(lines.empty() ? std::string("虚拟机中还没有这些驱动程序的驱动程序包\n")
                      : "虚拟机中已有的同一驱动程序的驱动程序包：\n" + lines);
  TreeSize total;
  for (const std::string& directory : package_.directories) {
    const TreeSize size = Measure(fs_, directory);
    total.bytes += size.bytes;
    total.files += size.files;
  }
  for (const SystemFile& file : package_.files) {
    const TreeSize size = Measure(fs_, file.source);
    total.bytes += size.bytes;
    total.files += size.files;
  }
  ProgressEvents progress(op_.events, total);
  const auto written = [&] {
    std::string notes;
    const auto failed = [&](const Error& error) {
      Print(notes);
      return FailCopy(kWrite, error);
    };
    for (const std::string& directory : package_.directories) {
      if (Status w = store_->WritePackage(directory, flag_, &progress, &notes); !w.ok()) {
        return failed(w.error());
      }
      Print(notes);
      notes.clear();
      if (Interrupted()) return Stop(kWrite);
    }
    for (const SystemFile& file : package_.files) {
      if (Status w = store_->WriteSystemFile(file, flag_, &progress, &notes); !w.ok()) {
        return failed(w.error());
      }
      Print(notes);
      notes.clear();
      if (Interrupted()) return Stop(kWrite);
    }
    return true;
  }();
  op_.events.ProgressEnded();
  return written;
}

bool Update::RemoveOld() {
  Progress(kRemoveOld);
  for (const std::string& name : store_->old_versions()) {
    if (Status removed = store_->RemoveOldVersion(name); !removed.ok()) {
      return FailFile(kRemoveOld, removed.error());
    }
    if (Interrupted()) return Stop(kRemoveOld);
  }
  return true;
}

// Undoes every mount in reverse. After an interruption the access paths are not removed through
// the shell: the disks are dismounted first, as the time left is short (3 s after a close).
void Update::Release() {
  if (linux_ || !session_ || !session_->did_anything()) return;
  Progress(kDismount);
  const GuestDiskSession::Released released = session_->Release(
      Interrupted() ? ReleaseOrder::kDisksFirst : ReleaseOrder::kAccessPathsFirst);
  if (!released.left.empty()) {
    left_mounted_ = true;
    std::string detail = released.outputs + "无法卸载虚拟机的磁盘，请手动运行：\n";
    for (const std::string& path : released.left) {
      detail += inventory::DismountVhdCommand(path) + "\n";
    }
    Fail(kDismount, detail, FailureKind::kShell);
  }
  for (const std::string& folder : released.folders_left) {
    Print("无法删除临时文件夹：" + folder + "\n");
  }
}

// After the guest's own disks are dismounted, within the interruptible stretch.
void Update::RunLinux() {
  if (op_.hasher == nullptr) {
    Fail(kWrite, "无法计算文件的SHA-256，不写入交付盘\n", FailureKind::kFile);
    return;
  }
  LinuxDelivery delivery{op_.Vm,         op_.PGpu, package_,       op_.shell,
                         op_.events,     fs_,      *op_.hasher,    delivery_path_,
                         delivery_attached_, flag_, op_.pause};
  delivery.Run(&outcome_);
}

void Update::Closing() {
  if (store_ != nullptr) {
    outcome_.packages_written = store_->packages_written();
    outcome_.files_written = store_->files_written();
    outcome_.old_removed = store_->old_removed();
    outcome_.recovered = store_->recovered();
  }
  outcome_.interrupted = outcome_.interrupted || interrupted_;
  outcome_.left_mounted = outcome_.left_mounted || left_mounted_;
  op_.events.Outcome(outcome_);
}

}  // namespace

std::optional<std::string_view> UpdateRefusal(const inventory::VmInfo& vm, bool name_shared) {
  return ChangeRefusal(vm, name_shared, kUpdateNotOffLine);
}

std::string AdapterGpuLine(const inventory::PGpuInfo& gpu) {
  return "虚拟机的GPU-PV显卡：" + GpuLabel(gpu) + "\n";
}

UpdateOutcome UpdateGuest::Run() {
  Update update(*this);
  update.Run();
  return update.outcome();
}

}  // namespace tessivar::operations
