// The delivery disk's making, writing and reading on the host.
#include "operations/linux_delivery.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "base/scope_exit.h"
#include "fileutil/copy.h"
#include "fileutil/path.h"
#include "fileutil/pe_version.h"
#include "fileutil/tree.h"
#include "guest/linux_files.h"
#include "inventory/disk_query.h"
#include "operations/guest_diagnosis.h"
#include "operations/shell_query.h"
#include "platform/hasher.h"

namespace tessivar::operations {
namespace {

using fileutil::JoinPath;

constexpr std::string_view kStepText[4] = {
    "[3] 正在读取主机上供Linux使用的文件",
    "[4] 正在准备交付盘",
    "[5] 正在写入交付盘",
    "[6] 正在卸载交付盘",
};
enum Step { kGather, kPrepare, kWrite, kDismount };

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// What a file may take beyond its bytes: FAT32's clusters are at most 16 KiB below 32 GiB.
constexpr std::uint64_t kClusterSlack = 16 * 1024;
// The Microsoft Reserved partition that Initialize-Disk puts first on GPT, and the tables.
constexpr std::uint64_t kDiskOverhead = 17 * kMiB;
constexpr std::uint64_t kMinimumDisk = 64 * kMiB;
// A manifest or status.json larger than this is no document of ours.
constexpr std::uint64_t kDocumentLimit = 64 * kMiB;

bool IsNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && std::string_view("\\/:*?\"<>|").find(c) == std::string_view::npos;
}

// The room a volume needs for two bundles side by side and the scripts.
std::uint64_t RoomNeeded(std::uint64_t bytes, std::size_t files) {
  return 2 * (bytes + files * kClusterSlack) + 4 * kMiB;
}

std::string SizeText(std::uint64_t bytes) {
  if (bytes < kMiB) return std::to_string((bytes + 1023) / 1024) + " KB";
  const std::uint64_t tenths = (bytes * 10 + kMiB / 2) / kMiB;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

// A whole small file's text; nothing when it does not exist.
Result<std::optional<std::string>> ReadSmallFile(platform::FileSystem& fs, const std::string& path) {
  const Result<platform::FileStatus> status = fs.Stat(path);
  if (!status.ok()) {
    if (platform::IsNotFound(status.error())) return std::optional<std::string>();
    return status.error();
  }
  if (status->is_directory || status->size > kDocumentLimit) {
    return Error{"not a document of this program: " + path};
  }
  Result<std::unique_ptr<platform::File>> file = fs.OpenForReading(path);
  if (!file.ok()) return file.error();
  std::string text;
  char buffer[65536];
  for (;;) {
    const Result<std::size_t> n = (*file)->Read(buffer, sizeof buffer);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    text.append(buffer, *n);
    if (text.size() > kDocumentLimit) return Error{"not a document of this program: " + path};
  }
  (void)(*file)->Close();
  return std::optional<std::string>(std::move(text));
}

Status WriteWholeFile(platform::FileSystem& fs, const std::string& path, std::string_view text) {
  Result<std::unique_ptr<platform::File>> file = fs.OpenForWriting(path, false);
  if (!file.ok()) return file.error();
  if (Status w = (*file)->Write(text); !w.ok()) return w;
  if (Status t = (*file)->Truncate(); !t.ok()) return t;
  return (*file)->Close();
}

bool Exists(platform::FileSystem& fs, const std::string& path) { return fs.StatEntry(path).ok(); }

// A host folder's files; a folder that does not exist has none.
Result<std::vector<inventory::HostFile>> ListHostFolder(inventory::Shell& shell,
                                                        std::string_view folder) {
  const inventory::ShellResult run = shell.Run(inventory::HostFilesCommand(folder), 0);
  if (run.error) {
    if (run.output.find("PathNotFound") != std::string::npos) {
      return std::vector<inventory::HostFile>{};
    }
    return Error{"无法读取主机上的文件夹：" + std::string(folder) + "\n" + ShellLines(run.output)};
  }
  Result<std::vector<inventory::HostFile>> files = inventory::DecodeHostFiles(run.output);
  if (!files.ok()) {
    return Error{"无法读取主机上的文件夹：" + std::string(folder) + "\n" + files.error().message() +
                 "\n" + ShellLines(run.output)};
  }
  return files;
}

// Every file below the host's `dir`, as bundle paths below `prefix`, in name order.
Status AddTree(platform::FileSystem& fs, const std::string& dir, const std::string& prefix,
               std::vector<HostBundle::Source>* out) {
  Result<std::vector<std::string>> names = fs.ListDirectory(dir);
  if (!names.ok()) return names.error();
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    const std::string path = JoinPath(dir, name);
    const Result<platform::FileStatus> status = fs.Stat(path);
    if (!status.ok()) return status.error();
    if (status->is_directory) {
      if (Status s = AddTree(fs, path, prefix + "/" + name, out); !s.ok()) return s;
    } else {
      out->push_back({path, prefix + "/" + name, status->size});
    }
  }
  return Ok();
}

// The version of the display driver whose files are in `dir`: the first of the adapter's
// InstalledDisplayDrivers there.
std::string DriverVersion(platform::FileSystem& fs, const inventory::PGpuInfo& gpu,
                          const std::string& dir) {
  if (gpu.GpuInfo == nullptr) return {};
  std::string_view list = gpu.GpuInfo->InstalledDisplayDrivers;
  for (;;) {
    const std::size_t comma = list.find(',');
    const std::string entry(list.substr(0, comma));
    if (fileutil::ParentPath(entry) == dir) {
      if (const std::optional<fileutil::FileVersion> v = ReadKernelVersion(fs, entry)) {
        return fileutil::VersionText(*v);
      }
    }
    if (comma == std::string_view::npos) return {};
    list.remove_prefix(comma + 1);
  }
}

// The delivery disk attached on the host: mounted, its data partition reached through an
// access path on a new empty folder, undone in reverse on every way out.
class Attachment {
 public:
  struct Failure {
    FailureKind kind = FailureKind::kShell;
    std::string lines;
  };
  using Outcome = std::optional<Failure>;

  Attachment(inventory::Shell& shell, platform::FileSystem& fs, std::string path,
             const std::atomic<bool>* flag, PauseFunction pause)
      : shell_(shell), fs_(fs), path_(std::move(path)), flag_(flag), pause_(std::move(pause)) {}
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment() { (void)Release(true); }

  bool Interrupted() const { return flag_ != nullptr && flag_->load(); }
  bool mounted() const { return mounted_; }
  std::int64_t number() const { return number_; }
  const std::string& root() const { return folder_; }

  inventory::ShellResult Change(const std::string& command) {
    return shell_.Run(command, -1, platform::LaunchOptions{true});
  }
  inventory::ShellResult Query(const std::string& command) {
    return Retrying([&] { return shell_.Run(command, 0, platform::LaunchOptions{true}); });
  }

  // Attaches the file, online and, unless `read_only`, writable.
  Outcome Mount(bool read_only, inventory::MountedDisk* disk) {
    const inventory::ShellResult mount =
        Change(read_only ? inventory::MountVhdReadOnlyCommand(path_) : inventory::MountVhdCommand(path_));
    // A failed mount may have attached the disk all the same: it is dismounted all the same.
    mounted_ = true;
    if (Interrupted()) return Stopped();
    if (mount.error) return Failed("无法挂载交付盘：" + path_ + "\n" + ShellLines(mount.output));
    Result<inventory::MountedDisk> read = inventory::DecodeMountedDisk(mount.output);
    if (!read.ok()) {
      return Failed("无法挂载交付盘：" + path_ + "\n" + read.error().message() + "\n" +
                    ShellLines(mount.output));
    }
    number_ = read->Number;
    // The disk is this program's own: bringing it online can overwrite nothing of the guest's.
    if (read->IsOffline) {
      const inventory::ShellResult online = Change(inventory::SetDiskOnlineCommand(number_));
      if (online.error) return Failed("无法使交付盘联机：" + path_ + "\n" + ShellLines(online.output));
    }
    if (!read_only && read->IsReadOnly) {
      const inventory::ShellResult writable = Change(inventory::SetDiskWritableCommand(number_));
      if (writable.error) return Failed("交付盘是只读的：" + path_ + "\n" + ShellLines(writable.output));
    }
    *disk = *read;
    return std::nullopt;
  }

  // The disk's partitions (none on a disk without a table).
  Outcome Partitions(const inventory::MountedDisk& disk, std::vector<inventory::Partition>* out) {
    out->clear();
    if (disk.IsBlank()) return std::nullopt;
    const inventory::ShellResult listed = Query(inventory::PartitionCommand(number_));
    if (Interrupted()) return Stopped();
    if (listed.error) return Failed("无法读取交付盘的分区：" + path_ + "\n" + ShellLines(listed.output));
    Result<std::vector<inventory::Partition>> partitions = inventory::DecodePartitions(listed.output);
    if (!partitions.ok()) {
      return Failed("无法读取交付盘的分区：" + path_ + "\n" + partitions.error().message() + "\n" +
                    ShellLines(listed.output));
    }
    *out = std::move(*partitions);
    return std::nullopt;
  }

  Outcome Reach(std::int64_t partition) {
    Result<std::string> folder = fs_.MakeTemporaryDirectory("tessivar");
    if (!folder.ok()) return Failed("无法创建临时文件夹：" + folder.error().message() + "\n");
    folder_ = *folder;
    partition_ = partition;
    const inventory::ShellResult added =
        Retrying([&] { return Change(inventory::AddAccessPathCommand(number_, partition, folder_)); });
    if (Interrupted()) return Stopped();
    if (added.error) {
      // Nothing is mounted there: the folder goes, and a later try makes one of its own.
      (void)fs_.RemoveEmptyDirectory(folder_);
      folder_.clear();
      return Failed("无法访问交付盘的卷：" + path_ + "\n" + ShellLines(added.output));
    }
    return std::nullopt;
  }

  struct Released {
    bool left = false;
    std::string lines;
  };
  // Undoes everything: the access path through the shell, then the dismount; with `quick`
  // (after an interruption, or a read-only disk) the dismount first and the mount point deleted
  // afterwards. Runs once.
  Released Release(bool quick) {
    Released out;
    if (!mounted_) return out;
    mounted_ = false;
    const bool reached = !folder_.empty();
    bool path_removed = !reached;
    if (reached && !quick) {
      path_removed =
          !Change(inventory::RemoveAccessPathCommand(number_, partition_, folder_)).error;
    }
    const inventory::ShellResult dismounted = Change(inventory::DismountVhdCommand(path_));
    if (dismounted.error) {
      out.left = true;
      out.lines = ShellLines(dismounted.output) + "无法卸载交付盘，请手动运行：\n" +
                  inventory::DismountVhdCommand(path_) + "\n";
    }
    if (reached) {
      if (!path_removed) (void)fs_.DeleteMountPoint(folder_);
      if (!fs_.RemoveEmptyDirectory(folder_).ok()) out.lines += "无法删除临时文件夹：" + folder_ + "\n";
      folder_.clear();
    }
    return out;
  }

  static Failure Failed(std::string lines, FailureKind kind = FailureKind::kShell) {
    return {kind, std::move(lines)};
  }
  static Failure Stopped() { return {FailureKind::kInterrupted, "操作被中断\n"}; }

 private:
  inventory::ShellResult Retrying(const std::function<inventory::ShellResult()>& run) {
    PauseFunction pause = pause_;
    if (!pause) {
      pause = [this](int milliseconds) {
        for (int left = milliseconds; left > 0 && !Interrupted(); left -= 100) {
          std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 100)));
        }
      };
    }
    return RetryWhileFailing(run, pause, [this] { return Interrupted(); });
  }

  inventory::Shell& shell_;
  platform::FileSystem& fs_;
  std::string path_;
  const std::atomic<bool>* flag_;
  PauseFunction pause_;
  bool mounted_ = false;
  std::int64_t number_ = 0;
  std::int64_t partition_ = 0;
  std::string folder_;
};

const inventory::Partition* DataPartition(const std::vector<inventory::Partition>& partitions) {
  for (const inventory::Partition& p : partitions) {
    if (inventory::KindOf(p) == inventory::PartitionKind::kData) return &p;
  }
  return nullptr;
}

// The copy's progress as events.
class Progress final : public fileutil::CopyProgress {
 public:
  Progress(EventSink& events, std::uint64_t total_bytes, std::uint64_t total_files)
      : events_(events), total_bytes_(total_bytes), total_files_(total_files) {}
  void Copied(std::uint64_t bytes) override {
    bytes_ += bytes;
    events_.Progress(bytes_, total_bytes_, files_, total_files_);
  }
  void FileDone() override {
    ++files_;
    events_.Progress(bytes_, total_bytes_, files_, total_files_);
  }

 private:
  EventSink& events_;
  std::uint64_t total_bytes_;
  std::uint64_t total_files_;
  std::uint64_t bytes_ = 0;
  std::uint64_t files_ = 0;
};

class Delivery {
 public:
  Delivery(LinuxDelivery& op, UpdateOutcome* outcome)
      : op_(op), fs_(op.file_system), out_(*outcome),
        disk_(op.shell, op.file_system, op.disk_path, op.flag, op.pause) {}

  void Run() {
    out_.linux_guest = true;
    if (!Gather()) return;
    bool done = false;
    {
      const ScopeExit release([this] { Release(); });
      done = Prepare() && Write();
    }
    out_.done = done && !out_.failure;
  }

 private:
  void Note(std::string_view text) { op_.events.Note(text); }
  void Started(Step step) { op_.events.StepStarted(kStepText[step]); }
  bool Fail(Step step, std::string_view detail, FailureKind kind) {
    if (!out_.failure) {
      out_.failure = kind;
      out_.failed_step = static_cast<int>(step) + 3;
    }
    if (kind == FailureKind::kInterrupted) out_.interrupted = true;
    op_.events.StepFailed(kStepText[step], kind, detail);
    return false;
  }
  bool Fail(Step step, const Attachment::Failure& failure) {
    return Fail(step, failure.lines, failure.kind);
  }
  bool FailFile(Step step, const Error& error) {
    return Fail(step, "交付盘上的文件操作失败：" + error.message() + "\n", FailureKind::kFile);
  }
  bool Interrupted() const { return disk_.Interrupted(); }
  bool Stop(Step step) { return Fail(step, Attachment::Stopped()); }

  bool Gather() {
    Started(kGather);
    HostDigests digests(fs_, op_.hasher);
    Result<HostBundle> bundle = GatherHostBundle(op_.shell, digests, op_.PGpu, op_.package);
    if (!bundle.ok()) return Fail(kGather, bundle.error().message(), FailureKind::kFile);
    bundle_ = std::move(*bundle);
    if (!bundle_.host_missing.empty()) {
      std::string names;
      for (const std::string& n : bundle_.host_missing) names += (names.empty() ? "" : ", ") + n;
      Note(FindingLine({LinuxFinding::kHostLacksWsl, names}) + "\n");
    }
    Note("文件包：" + std::to_string(bundle_.sources.size()) + "个文件，" + SizeText(bundle_.bytes) +
         "\n");
    return !Interrupted() || Stop(kGather);
  }

  bool Prepare() {
    Started(kPrepare);
    const std::uint64_t size = DeliveryDiskSize(bundle_.bytes, bundle_.sources.size());
    if (size > kDeliveryDiskLimit) {
      return Fail(kPrepare,
                  "交付盘需要" + SizeText(size) + "，超过FAT32卷的上限（32 GB），不写入交付盘\n",
                  FailureKind::kRefused);
    }
    if (!op_.attached && !Create(size)) return false;
    inventory::MountedDisk disk;
    if (auto failed = disk_.Mount(false, &disk)) return Fail(kPrepare, *failed);
    std::vector<inventory::Partition> partitions;
    if (auto failed = disk_.Partitions(disk, &partitions)) return Fail(kPrepare, *failed);
    const inventory::Partition* data = DataPartition(partitions);
    std::int64_t number = 0;
    if (data == nullptr) {
      // A new disk, or one whose making was cut off: its own, so made anew.
      if (disk.IsBlank()) {
        const inventory::ShellResult init = disk_.Change(inventory::InitializeGptCommand(disk_.number()));
        if (Interrupted()) return Stop(kPrepare);
        if (init.error) {
          return Fail(kPrepare, "无法初始化交付盘：\n" + ShellLines(init.output), FailureKind::kShell);
        }
      }
      if (!NewVolume(&number)) return false;
    } else if (data->Size < RoomNeeded(bundle_.bytes, bundle_.sources.size())) {
      if (!Grow(size, *data, &number)) return false;
    } else {
      number = data->PartitionNumber;
      if (auto failed = disk_.Reach(number)) {
        // StorageWMI 42005, no recognized file system: a making cut off before its format.
        if (failed->kind != FailureKind::kShell || failed->lines.find("42005") == std::string::npos) {
          return Fail(kPrepare, *failed);
        }
        Note("交付盘的卷没有文件系统（上次创建时被中断）：重新格式化\n");
        if (!Format(number)) return false;
      } else {
        return true;
      }
    }
    if (auto failed = disk_.Reach(number)) return Fail(kPrepare, *failed);
    return true;
  }

  // The disk made and attached to the machine before anything is written onto it: a run cut
  // off after that finds it among the drives and makes its volume then.
  bool Create(std::uint64_t size) {
    if (Exists(fs_, op_.disk_path)) {
      return Fail(kPrepare,
                  "交付盘的位置上已有一个文件，它不是此虚拟机的磁盘：" + op_.disk_path + "\n" +
                      "如果它是被中断的运行留下的，请删除它，然后重试\n",
                  FailureKind::kRefused);
    }
    const inventory::ShellResult made = disk_.Change(inventory::NewVhdCommand(op_.disk_path, size));
    if (made.error) {
      return Fail(kPrepare, "无法创建交付盘：" + op_.disk_path + "\n" + ShellLines(made.output),
                  FailureKind::kShell);
    }
    const inventory::ShellResult added =
        disk_.Change(inventory::AddHardDiskDriveCommand(op_.Vm.Name, op_.disk_path));
    if (added.error) {
      // Made by this run and attached nowhere: taken away again.
      (void)fs_.RemoveEntry(op_.disk_path);
      return Fail(kPrepare, "无法把交付盘连接到虚拟机：" + op_.disk_path + "\n" + ShellLines(added.output),
                  FailureKind::kShell);
    }
    Note("已创建交付盘并连接到虚拟机：" + op_.disk_path + "（" + SizeText(size) + "）\n");
    created_ = true;
    if (Interrupted()) return Stop(kPrepare);
    return true;
  }

  bool NewVolume(std::int64_t* number) {
    const inventory::ShellResult made =
        disk_.Change(inventory::NewDataPartitionCommand(disk_.number()));
    if (Interrupted()) return Stop(kPrepare);
    Result<std::vector<inventory::Partition>> partition =
        made.error ? Result<std::vector<inventory::Partition>>(*made.error)
                   : inventory::DecodePartitions(made.output);
    if (!partition.ok() || partition->size() != 1) {
      return Fail(kPrepare, "无法在交付盘上创建分区：\n" + ShellLines(made.output), FailureKind::kShell);
    }
    *number = partition->front().PartitionNumber;
    return Format(*number);
  }

  bool Format(std::int64_t number) {
    const inventory::ShellResult formatted =
        disk_.Change(inventory::FormatDeliveryCommand(disk_.number(), number));
    if (Interrupted()) return Stop(kPrepare);
    if (formatted.error) {
      return Fail(kPrepare, "无法格式化交付盘：\n" + ShellLines(formatted.output), FailureKind::kShell);
    }
    return true;
  }

  // Windows grows only NTFS and RAW partitions: the file is grown and its FAT32 volume made
  // anew over the whole disk. The guest keeps what it installed; the next boot applies the new
  // bundle.
  bool Grow(std::uint64_t size, const inventory::Partition& data, std::int64_t* number) {
    Note("交付盘的卷太小（" + SizeText(data.Size) + "），文件包需要" +
         SizeText(RoomNeeded(bundle_.bytes, bundle_.sources.size())) + "：把交付盘扩大到" +
         SizeText(size) + "\n");
    const Attachment::Released released = disk_.Release(false);
    if (released.left) return Fail(kPrepare, released.lines, FailureKind::kShell);
    if (Interrupted()) return Stop(kPrepare);
    const inventory::ShellResult grown = disk_.Change(inventory::ResizeVhdCommand(op_.disk_path, size));
    if (Interrupted()) return Stop(kPrepare);
    if (grown.error) {
      return Fail(kPrepare,
                  "无法扩大交付盘，交付盘保持原样：" + op_.disk_path + "\n" + ShellLines(grown.output),
                  FailureKind::kShell);
    }
    inventory::MountedDisk disk;
    if (auto failed = disk_.Mount(false, &disk)) return Fail(kPrepare, *failed);
    const inventory::ShellResult removed =
        disk_.Change(inventory::RemovePartitionCommand(disk_.number(), data.PartitionNumber));
    if (Interrupted()) return Stop(kPrepare);
    if (removed.error) {
      return Fail(kPrepare, "无法删除交付盘上的旧分区：\n" + ShellLines(removed.output),
                  FailureKind::kShell);
    }
    return NewVolume(number);
  }

  bool Write() {
    Started(kWrite);
    const std::string root = disk_.root();
    const std::string current = JoinPath(root, inventory::kBundleFolder);
    const std::string fresh = JoinPath(root, inventory::kBundleNewFolder);
    const std::string old = JoinPath(root, inventory::kBundleOldFolder);
    // A swap cut off between its two renames left the whole older bundle under its old name.
    if (!Exists(fs_, current) && Exists(fs_, old)) {
      if (Status s = fs_.Rename(old, current, false); !s.ok()) return FailFile(kWrite, s.error());
    }
    for (const std::string& leftover : {fresh, old}) {
      if (Status s = fileutil::RemoveTree(fs_, leftover); !s.ok()) return FailFile(kWrite, s.error());
    }
    Result<std::optional<std::string>> on_disk =
        ReadSmallFile(fs_, JoinPath(current, inventory::kManifestName));
    if (on_disk.ok() && *on_disk == bundle_.manifest_text) {
      Note("交付盘上的文件包与主机当前的文件相同\n");
    } else if (!WriteBundle(current, fresh, old)) {
      return false;
    }
    if (!WriteScripts(root)) return false;
    if (created_) {
      Note("首次使用时，请在虚拟机内以 root 身份运行一次以下命令（交付盘上的 README.txt 中也有）：\n" +
           std::string(guest::kInstallCommand) + "\n");
    }
    return true;
  }

  bool WriteBundle(const std::string& current, const std::string& fresh, const std::string& old) {
    Progress progress(op_.events, bundle_.bytes, bundle_.sources.size());
    const auto failed = [&](const Error& error) {
      op_.events.ProgressEnded();
      if (Interrupted() && error.code == fileutil::kErrorCancelled) return Stop(kWrite);
      // The new bundle's part goes; the disk's bundle is as before.
      if (!Interrupted()) (void)fileutil::RemoveTree(fs_, fresh);
      return FailFile(kWrite, error);
    };
    if (Status s = fs_.MakeDirectory(fresh, false); !s.ok()) return failed(s.error());
    for (const HostBundle::Source& source : bundle_.sources) {
      std::string target = fresh + '\\';
      for (const char c : source.bundle_path) target.push_back(c == '/' ? '\\' : c);
      target = fileutil::CleanPath(target);
      if (Status s = fileutil::MakeDirectories(fs_, fileutil::ParentPath(target)); !s.ok()) {
        return failed(s.error());
      }
      if (Status s = fileutil::CopyDir(fs_, source.host_path, target, op_.flag, &progress); !s.ok()) {
        return failed(s.error());
      }
      if (Interrupted()) {
        op_.events.ProgressEnded();
        return Stop(kWrite);
      }
    }
    op_.events.ProgressEnded();
    // The manifest last: a bundle folder with its manifest is whole.
    if (Status s = WriteWholeFile(fs_, JoinPath(fresh, inventory::kManifestName),
                                  bundle_.manifest_text);
        !s.ok()) {
      return failed(s.error());
    }
    if (Interrupted()) return Stop(kWrite);
    const bool had = Exists(fs_, current);
    if (had) {
      if (Status s = fs_.Rename(current, old, false); !s.ok()) return failed(s.error());
    }
    if (Status s = fs_.Rename(fresh, current, false); !s.ok()) {
      if (had) (void)fs_.Rename(old, current, false);
      return failed(s.error());
    }
    out_.packages_written = 1;
    out_.files_written += bundle_.sources.size();
    if (had) {
      if (Status s = fileutil::RemoveTree(fs_, old); !s.ok()) return FailFile(kWrite, s.error());
      out_.old_removed = 1;
    }
    Note("已写入新的文件包\n");
    return true;
  }

  // The guest's scripts and README, each written beside itself and renamed over the old one.
  bool WriteScripts(const std::string& root) {
    for (const guest::EmbeddedFile& file : guest::LinuxDeliveryFiles()) {
      std::string path = root;
      path += '\\';
      for (const char c : file.path) path.push_back(c == '/' ? '\\' : c);
      Result<std::optional<std::string>> existing = ReadSmallFile(fs_, path);
      if (existing.ok() && *existing == file.bytes) continue;
      if (Status s = fileutil::MakeDirectories(fs_, fileutil::ParentPath(path)); !s.ok()) {
        return FailFile(kWrite, s.error());
      }
      const std::string temporary = path + ".new";
      if (Status s = WriteWholeFile(fs_, temporary, file.bytes); !s.ok()) {
        return FailFile(kWrite, s.error());
      }
      if (Status s = fs_.Rename(temporary, path, true); !s.ok()) return FailFile(kWrite, s.error());
      ++out_.files_written;
      if (Interrupted()) return Stop(kWrite);
    }
    return true;
  }

  void Release() {
    if (!disk_.mounted()) return;
    Started(kDismount);
    const Attachment::Released released = disk_.Release(Interrupted());
    if (released.left) {
      out_.left_mounted = true;
      Fail(kDismount, released.lines, FailureKind::kShell);
    } else if (!released.lines.empty()) {
      Note(released.lines);
    }
  }

  LinuxDelivery& op_;
  platform::FileSystem& fs_;
  UpdateOutcome& out_;
  Attachment disk_;
  HostBundle bundle_;
  bool created_ = false;
};

}  // namespace

std::string DeliveryDiskPath(std::string_view first_disk, std::string_view vm_name) {
  std::string name;
  for (const char c : vm_name) name.push_back(IsNameChar(c) ? c : '_');
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.back() = '_';
  return JoinPath(fileutil::ParentPath(first_disk), name + "-tessivar.vhdx");
}

std::uint64_t DeliveryDiskSize(std::uint64_t bundle_bytes, std::size_t bundle_files) {
  const std::uint64_t room = RoomNeeded(bundle_bytes, bundle_files);
  // The file system's tables, about 1/512 of the volume at 4 KiB clusters, generously.
  std::uint64_t size = room + room / 64 + kDiskOverhead;
  size = (size + kMiB - 1) / kMiB * kMiB;
  return std::max(size, kMinimumDisk);
}

Result<HostBundle> GatherHostBundle(inventory::Shell& shell, HostDigests& digests,
                                    const inventory::PGpuInfo& gpu, const DriverPackage& package) {
  platform::FileSystem& fs = digests.file_system();
  HostBundle bundle;
  std::map<std::string, std::string> lib;  // name → host path; WSL's last, so that it wins
  for (const std::string_view folder : {kLxssLibFolder, kWslLibFolder}) {
    Result<std::vector<inventory::HostFile>> files = ListHostFolder(shell, folder);
    if (!files.ok()) return files.error();
    for (const inventory::HostFile& f : *files) lib[f.Name] = f.FullName;
  }
  for (const std::string_view name : kWslLibraries) {
    if (lib.count(std::string(name)) == 0) bundle.host_missing.emplace_back(name);
  }
  for (const auto& [name, path] : lib) {
    const Result<platform::FileStatus> status = fs.Stat(path);
    if (!status.ok()) return Error{"无法读取主机上的文件：" + status.error().message() + "\n"};
    bundle.sources.push_back({path, "lib/" + name, status->size});
  }
  for (const std::string& dir : package.directories) {
    const std::string folder = fileutil::BaseName(dir);
    bundle.manifest.drivers.push_back({folder, DriverVersion(fs, gpu, dir)});
    if (Status s = AddTree(fs, dir, "drivers/" + folder, &bundle.sources); !s.ok()) {
      return Error{"无法读取主机上的驱动程序文件夹：" + s.error().message() + "\n"};
    }
  }
  std::sort(bundle.sources.begin(), bundle.sources.end(),
            [](const auto& a, const auto& b) { return a.bundle_path < b.bundle_path; });
  for (const HostBundle::Source& source : bundle.sources) {
    const Result<platform::Sha256Digest> digest = digests.Of(source.host_path);
    if (!digest.ok()) return Error{"无法读取主机上的文件：" + digest.error().message() + "\n"};
    bundle.manifest.files.push_back(
        {source.bundle_path, source.size, platform::HexDigest(*digest)});
    bundle.bytes += source.size;
  }
  Result<std::string> text = inventory::WriteBundleManifest(bundle.manifest);
  if (!text.ok()) return Error{"主机上的文件不能放进交付盘：" + text.error().message() + "\n"};
  bundle.manifest_text = std::move(*text);
  return bundle;
}

void LinuxDelivery::Run(UpdateOutcome* outcome) {
  Delivery delivery(*this, outcome);
  delivery.Run();
}

LinuxGuestView ReadLinuxGuest(inventory::Shell& shell, HostDigests& digests,
                              const inventory::VmInfo& vm, const inventory::PGpuInfo& gpu,
                              const DriverPackage& package, const std::string& disk_path,
                              bool attached, const std::atomic<bool>* flag) {
  LinuxGuestView view;
  platform::FileSystem& fs = digests.file_system();
  Result<HostBundle> bundle = GatherHostBundle(shell, digests, gpu, package);
  if (!bundle.ok()) {
    view.unreadable = true;
    view.detail = bundle.error().message();
    return view;
  }
  view.facts.host_missing = bundle->host_missing;
  if (attached) {
    Attachment disk(shell, fs, disk_path, flag, {});
    const auto read = [&]() -> Attachment::Outcome {
      inventory::MountedDisk mounted;
      if (auto failed = disk.Mount(true, &mounted)) return failed;
      std::vector<inventory::Partition> partitions;
      if (auto failed = disk.Partitions(mounted, &partitions)) return failed;
      const inventory::Partition* data = DataPartition(partitions);
      if (data == nullptr) return std::nullopt;  // made, never written
      if (auto failed = disk.Reach(data->PartitionNumber)) return failed;
      const std::string root = disk.root();
      // The older bundle stands while a cut-off swap left only it.
      for (const std::string_view folder : {inventory::kBundleFolder, inventory::kBundleOldFolder}) {
        const std::string manifest = JoinPath(JoinPath(root, folder), inventory::kManifestName);
        Result<std::optional<std::string>> text = ReadSmallFile(fs, manifest);
        if (!text.ok()) return Attachment::Failed(text.error().message() + "\n");
        if (!*text) continue;
        Result<std::unique_ptr<platform::File>> file = fs.OpenForReading(manifest);
        if (!file.ok()) return Attachment::Failed(file.error().message() + "\n");
        Result<platform::Sha256Digest> digest = digests.hasher().Sha256(**file);
        if (!digest.ok()) return Attachment::Failed(digest.error().message() + "\n");
        view.facts.disk_bundle = platform::HexDigest(*digest);
        view.facts.disk_bundle_current = **text == bundle->manifest_text;
        break;
      }
      Result<std::optional<std::string>> status =
          ReadSmallFile(fs, JoinPath(root, inventory::kStatusName));
      if (!status.ok()) return Attachment::Failed(status.error().message() + "\n");
      if (*status) {
        Result<inventory::GuestStatus> parsed = inventory::ParseGuestStatus(**status);
        if (!parsed.ok()) return Attachment::Failed(parsed.error().message() + "\n");
        view.facts.status = std::move(*parsed);
      }
      return std::nullopt;
    }();
    const Attachment::Released released = disk.Release(true);
    if (released.left) view.left_attached.push_back(disk_path);
    if (read) {
      view.unreadable = true;
      view.detail = read->lines + released.lines;
      return view;
    }
  }
  if (view.facts.status && !view.facts.status->secure_boot) {
    // Generation 1 has no firmware to ask: the cmdlet fails, and the fact stays unknown.
    const inventory::ShellResult run = shell.Run(inventory::FirmwareCommand(vm.Name), 0);
    if (!run.error) {
      if (Result<std::optional<bool>> on = inventory::DecodeSecureBoot(run.output); on.ok()) {
        view.facts.firmware_secure_boot = *on;
      }
    }
  }
  view.state = StateOf(view.facts);
  for (const LinuxFinding& finding : DiagnoseLinuxGuest(view.facts)) {
    view.lines.push_back(FindingLine(finding) + "\n");
  }
  return view;
}

}  // namespace tessivar::operations
