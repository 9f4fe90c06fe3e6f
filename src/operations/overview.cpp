// The overview: the queries, then one read-only guest disk session per machine.
#include "operations/overview.h"

#include <map>
#include <set>

#include "base/unicode.h"
#include "inventory/disk_query.h"
#include "inventory/overview_query.h"
#include "operations/guest_session.h"
#include "operations/guest_store.h"
#include "operations/machine_disks.h"
#include "operations/shell_query.h"

namespace tessivar::operations {
namespace {

MachineOverview::Reason ReasonOf(DiskChoice::Refusal refusal) {
  switch (refusal) {
    case DiskChoice::kNoDrive:
      return MachineOverview::kNoDisk;
    case DiskChoice::kNoFile:
      return MachineOverview::kPassThroughOnly;
    case DiskChoice::kAttached:
      return MachineOverview::kAttached;
    case DiskChoice::kNotListed:
    case DiskChoice::kNone:
      break;
  }
  return MachineOverview::kUnreadable;
}

// The lines below the reason: the files concerned, as entry 3 names them.
std::string RefusalLines(const DiskChoice& choice) {
  std::string lines;
  for (const std::string& file : choice.refused) {
    lines += (choice.refusal == DiskChoice::kAttached ? "虚拟机的磁盘已经挂载在主机上："
                                                      : "无法读取虚拟磁盘的状态：") +
             file + "\n";
  }
  return lines;
}

// The files of `record` to mount, from every machine's disk list, or from the machine's own (Q2)
// when that list could not be made. An error: the machine's own list failed, its lines say why.
Result<DiskChoice> ChooseMachineDisks(
    OverviewServices& s, const inventory::MachineRecord& record,
    const Result<std::vector<inventory::VirtualDisk>>& all_disks) {
  std::set<std::string> pass_through;
  for (const std::string& path : record.PassThroughDrives) pass_through.insert(s.lower(path));
  std::vector<MachineDrive> drives;
  for (const std::string& path : record.HardDrives) {
    drives.push_back({path, pass_through.count(s.lower(path)) > 0, std::nullopt});
  }
  if (all_disks.ok()) return ChooseDisks(drives, *all_disks, s.lower);
  if (!HasFileDrive(drives)) return ChooseDisks(drives, {}, s.lower);
  const Result<std::vector<inventory::VirtualDisk>> own = QueryRecords(
      s.shell, inventory::VirtualDiskCommand(record.Vm.Name), inventory::DecodeVirtualDisks, true);
  if (!own.ok()) return own.error();
  return ChooseDisks(drives, *own, s.lower);
}

class Reader {
 public:
  Reader(OverviewServices& s, Overview& o) : s_(s), o_(o), digests_(s.file_system, s.hasher) {}

  // Machines with an adapter, each with its virtual disk files (checked beforehand): all their
  // disks attached read-only together, read, and detached together. A machine whose disk
  // arrived offline beside the others' (perhaps a copy of one of them) is read alone afterwards.
  // A Linux guest's delivery disk is read on its own, after the guests' disks.
  void Check(const std::vector<MachineOverview*>& machines,
             const std::vector<std::vector<std::string>>& all_files) {
    std::vector<DiskGroup> groups;
    std::vector<std::string> deliveries;
    std::vector<bool> delivery_attached;
    for (std::size_t i = 0; i < machines.size(); ++i) {
      const std::string delivery = DeliveryDiskPath(all_files[i].front(), machines[i]->Vm.Name);
      bool attached = false;
      std::vector<std::string> files;
      for (const std::string& file : all_files[i]) {
        if (s_.lower(file) == s_.lower(delivery)) {
          attached = true;
        } else {
          files.push_back(file);
        }
      }
      deliveries.push_back(delivery);
      delivery_attached.push_back(attached);
      // A mount that fails while the disk attaches all the same (Mount-VHD returned before
      // Windows had it) is read again, as entry 3 reads it.
      groups.push_back({std::move(files), AttachedStateOf(s_.shell, machines[i]->Vm.Name)});
    }
    GuestSessionOptions options;
    options.flag = flag_;
    // The release trusts the dismounts' answers.
    options.release_asks = false;
    GuestDiskSession session(s_.shell, s_.file_system, s_.lower, std::move(options));
    const auto opened = session.OpenEach(groups);
    std::vector<std::size_t> alone;
    std::vector<std::size_t> linux_guests;
    for (std::size_t i = 0; i < machines.size(); ++i) {
      MachineOverview& m = *machines[i];
      const auto& result = opened[i];
      if (!result.ok() && result.error().kind == GuestDiskSession::OpenFailure::Kind::kInterrupted) {
        Stop(session);
        return;
      }
      if (!result.ok() && result.error().kind == GuestDiskSession::OpenFailure::Kind::kAlone) {
        alone.push_back(i);
      } else if (!result.ok()) {
        Unchecked(m, MachineOverview::kUnreadable, result.error().lines);
      } else if (result->windows.empty() && result->has_linux && !result->bitlocker) {
        linux_guests.push_back(i);
      } else if (result->windows.empty()) {
        std::string notes;
        for (const std::string& note : result->notes) notes += note;
        Unchecked(m, result->bitlocker ? MachineOverview::kBitLocker : MachineOverview::kNoWindows,
                  notes);
      } else {
        Read(m, result->windows.front().root);
      }
    }
    for (const std::string& path : session.Release().left) {
      for (std::size_t i = 0; i < machines.size(); ++i) {
        for (const std::string& file : groups[i].files) {
          if (s_.lower(file) == s_.lower(path)) machines[i]->LeftAttached.push_back(path);
        }
      }
    }
    if (Interrupted()) {
      o_.interrupted = true;
      return;
    }
    for (const std::size_t i : linux_guests) {
      ReadLinux(*machines[i], deliveries[i], delivery_attached[i]);
      if (o_.interrupted) return;
    }
    for (const std::size_t i : alone) {
      Check({machines[i]}, {all_files[i]});
      if (o_.interrupted) return;
    }
  }

  const DriverPackage& PackageOf(const inventory::PGpuInfo& gpu) {
    auto it = packages_.find(&gpu);
    if (it == packages_.end()) {
      it = packages_.emplace(&gpu, FindPackage(gpu, s_.shell, s_.file_system)).first;
    }
    return it->second;
  }

  void set_flag(const std::atomic<bool>* flag) { flag_ = flag; }
  bool Interrupted() const { return flag_ != nullptr && flag_->load(); }

  static void Unchecked(MachineOverview& m, MachineOverview::Reason reason,
                        std::string detail = {}) {
    m.GuestStatus = MachineOverview::kUnchecked;
    m.UncheckedReason = reason;
    m.Detail = std::move(detail);
  }

 private:
  void Read(MachineOverview& m, const std::string& root) {
    const DriverPackage& package = PackageOf(*m.Gpu);
    Result<StoreComparison> store = CompareDriverStore(s_.file_system, digests_, root, package);
    if (!store.ok()) {
      Unchecked(m, MachineOverview::kUnreadable, store.error().message() + "\n");
      return;
    }
    if (store->current) {
      m.GuestStatus = MachineOverview::kCurrent;
    } else if (store->none) {
      m.GuestStatus = MachineOverview::kNoPackage;
    } else {
      m.GuestStatus = MachineOverview::kStale;
      m.Held = store->differing;
      m.Held.insert(m.Held.end(), store->other_versions.begin(), store->other_versions.end());
    }
    m.Findings = Diagnose(s_.file_system, root, package, *store, o_.HostKernel);
  }

  void ReadLinux(MachineOverview& m, const std::string& delivery, bool attached) {
    LinuxGuestView view = ReadLinuxGuest(s_.shell, digests_, m.Vm, *m.Gpu, PackageOf(*m.Gpu),
                                         delivery, attached, flag_);
    if (Interrupted()) o_.interrupted = true;
    m.LeftAttached.insert(m.LeftAttached.end(), view.left_attached.begin(),
                          view.left_attached.end());
    if (view.unreadable) {
      Unchecked(m, MachineOverview::kUnreadable, view.detail);
    } else if (!view.facts.disk_bundle) {
      m.GuestStatus = MachineOverview::kNoPackage;
    } else {
      m.GuestStatus =
          view.facts.disk_bundle_current ? MachineOverview::kCurrent : MachineOverview::kStale;
    }
    m.Linux = std::move(view);
  }

  void Stop(GuestDiskSession& session) {
    (void)session.Release(ReleaseOrder::kDisksFirst);
    o_.interrupted = true;
  }

  OverviewServices& s_;
  Overview& o_;
  HostDigests digests_;
  std::map<const inventory::PGpuInfo*, DriverPackage> packages_;
  const std::atomic<bool>* flag_ = nullptr;
};

}  // namespace

bool MachineOverview::Hibernated() const {
  for (const Finding& f : Findings) {
    if (f.kind == Finding::kHibernated) return true;
  }
  return false;
}

bool MachineOverview::NeedsUpdate() const {
  return Vm.State == inventory::kStateOff && !Hibernated() &&
         (GuestStatus == kStale || GuestStatus == kNoPackage);
}

std::string GpuLabel(const inventory::PGpuInfo& gpu) {
  return gpu.GpuInfo != nullptr ? gpu.GpuInfo->Name : gpu.Name;
}

Overview GetOverview(OverviewServices& s, const std::function<void(const MachineOverview&)>& each,
                     const std::function<void()>& interrupted) {
  Overview o;
  Result<std::vector<inventory::MachineRecord>> machines =
      QueryRecords(s.shell, inventory::kMachinesCommand, inventory::DecodeMachines, true);
  if (!machines.ok()) {
    o.error = machines.error();
    return o;
  }
  std::vector<const inventory::MachineRecord*> with_adapter;
  for (const inventory::MachineRecord& m : *machines) {
    o.All.push_back(m.Vm);
    if (m.GpuPartitionAdapters.empty()) {
      ++o.WithoutAdapter;
    } else {
      with_adapter.push_back(&m);
    }
  }
  if (with_adapter.empty()) return o;
  o.Gpus = inventory::GetVMHostPGpu(s.shell, s.lower);
  if (o.Gpus.error) {
    o.error = o.Gpus.error;
    return o;
  }
  // One machine's missing or foreign disk file makes this query fail for all (Get-VHD's error is
  // non-terminating: the others' disks come, the exit status is 1). Then each machine that is
  // read asks for its own, as entry 3 does, and only the one whose query fails is unreadable.
  const Result<std::vector<inventory::VirtualDisk>> all_disks =
      QueryRecords(s.shell, inventory::kMachineDisksCommand, inventory::DecodeVirtualDisks, true);
  if (!s.host_kernel.empty()) o.HostKernel = ReadKernelVersion(s.file_system, s.host_kernel);

  Reader reader(s, o);
  // From just before the first mount until the last disk is detached.
  const platform::InterruptibleScope interruptible(s.interruption);
  reader.set_flag(interruptible.flag());
  std::vector<std::size_t> to_check;
  std::vector<std::vector<std::string>> files;
  for (const inventory::MachineRecord* record : with_adapter) {
    MachineOverview m;
    m.Vm = record->Vm;
    m.Index = static_cast<std::size_t>(record - machines->data());
    // Several adapters: the first one's GPU, as the overview shows one GPU for each machine.
    const inventory::AdapterGpu behind = inventory::GpuOfAdapters(o.Gpus, record->GpuPartitionAdapters);
    m.InstancePath = behind.first_path;
    m.Gpu = behind.first;
    if (m.Gpu == nullptr) {
      Reader::Unchecked(m, MachineOverview::kUnknownGpu);
    } else if (reader.PackageOf(*m.Gpu).directories.empty() &&
               reader.PackageOf(*m.Gpu).files.empty()) {
      Reader::Unchecked(m, MachineOverview::kEmptyPackage);
    } else if (m.Vm.State != inventory::kStateOff) {
      Reader::Unchecked(m, MachineOverview::kNotOff);
    } else if (Result<DiskChoice> choice = ChooseMachineDisks(s, *record, all_disks);
               !choice.ok()) {
      Reader::Unchecked(m, MachineOverview::kUnreadable, choice.error().message());
    } else if (!choice->ok()) {
      Reader::Unchecked(m, ReasonOf(choice->refusal), RefusalLines(*choice));
    } else {
      to_check.push_back(o.Machines.size());
      files.push_back(choice->files);
    }
    // After a machine's own disk query: nothing is attached yet.
    if (reader.Interrupted()) {
      o.Machines.clear();
      o.interrupted = true;
      // Before the stretch ends: after an interruption, End does not return.
      if (interrupted) interrupted();
      return o;
    }
    o.Machines.push_back(std::move(m));
  }
  if (!to_check.empty()) {
    std::vector<MachineOverview*> checked;
    for (const std::size_t i : to_check) checked.push_back(&o.Machines[i]);
    reader.Check(checked, files);
    if (o.interrupted) {
      // Nothing of a half-read overview is shown. Before the stretch ends: after an
      // interruption, End does not return.
      o.Machines.clear();
      if (interrupted) interrupted();
      return o;
    }
  }
  if (each) {
    for (const MachineOverview& m : o.Machines) each(m);
  }
  return o;
}

}  // namespace tessivar::operations
