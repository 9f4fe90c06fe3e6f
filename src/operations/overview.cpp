// The overview: the queries, then one read-only guest disk session per machine.
#include "operations/overview.h"

#include <map>
#include <set>

#include "base/unicode.h"
#include "inventory/disk_query.h"
#include "inventory/overview_query.h"
#include "operations/guest_session.h"
#include "operations/guest_store.h"

namespace tessivar::operations {
namespace {

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() &&
         EqualsIgnoringAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

// A query's records; a failure, the shell's or the decoding's, has the shell's output after it.
template <typename T>
Result<T> Query(inventory::Shell& shell, std::string_view command,
                Result<T> (*decode)(std::string_view)) {
  const inventory::ShellResult run = shell.Run(command, 0);
  if (run.error) return Error{run.error->message + "\n" + ShellLines(run.output)};
  Result<T> records = decode(run.output);
  if (!records.ok()) return Error{records.error().message + "\n" + ShellLines(run.output)};
  return records;
}

class Reader {
 public:
  Reader(OverviewServices& s, Overview& o) : s_(s), o_(o), digests_(s.file_system, s.hasher) {}

  // One machine with an adapter, `files` its virtual disk files (checked beforehand).
  void Check(MachineOverview& m, const std::vector<std::string>& files) {
    GuestDiskSession session(s_.shell, s_.file_system, s_.lower, flag_, true);
    const GuestDiskSession::Opened opened = session.Open(files);
    if (opened.interrupted) {
      Stop(session);
      return;
    }
    if (!opened.ok) {
      Unchecked(m, MachineOverview::kUnreadable, opened.failure);
    } else if (opened.windows.empty()) {
      std::string notes;
      for (const std::string& note : opened.notes) notes += note;
      Unchecked(m, opened.bitlocker ? MachineOverview::kBitLocker : MachineOverview::kNoWindows,
                notes);
    } else {
      Read(m, opened.windows.front().root);
    }
    m.LeftAttached = session.Release().left;
    if (Interrupted()) o_.interrupted = true;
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
      Unchecked(m, MachineOverview::kUnreadable, store.error().message + "\n");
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

  void Stop(GuestDiskSession& session) {
    (void)session.Release(true);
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

const inventory::PGpuInfo* GpuOfAdapter(const inventory::PGpuList& gpus, std::string_view path) {
  for (const inventory::PGpuInfo& gpu : gpus.items) {
    if (EqualsIgnoringAsciiCase(gpu.Name, path)) return &gpu;
  }
  return nullptr;
}

std::string GpuLabel(const inventory::PGpuInfo& gpu) {
  return gpu.GpuInfo != nullptr ? gpu.GpuInfo->Name : gpu.Name;
}

Overview GetOverview(OverviewServices& s, const std::function<void(const MachineOverview&)>& each,
                     const std::function<void()>& interrupted) {
  Overview o;
  Result<std::vector<inventory::MachineRecord>> machines =
      Query(s.shell, inventory::kMachinesCommand, inventory::DecodeMachines);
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
  Result<std::vector<inventory::VirtualDisk>> disks =
      Query(s.shell, inventory::kMachineDisksCommand, inventory::DecodeVirtualDisks);
  if (!disks.ok()) {
    o.error = disks.error();
    return o;
  }
  std::map<std::string, const inventory::VirtualDisk*> by_path;
  for (const inventory::VirtualDisk& d : *disks) by_path.emplace(s.lower(d.Path), &d);
  if (!s.host_kernel.empty()) o.HostKernel = ReadKernelVersion(s.file_system, s.host_kernel);

  Reader reader(s, o);
  // From just before the first mount until the last disk is detached.
  const platform::InterruptibleScope interruptible(s.interruption);
  reader.set_flag(interruptible.flag());
  for (const inventory::MachineRecord* record : with_adapter) {
    MachineOverview m;
    m.Vm = record->Vm;
    m.Index = static_cast<std::size_t>(record - machines->data());
    m.InstancePath = record->GpuPartitionAdapters.front();
    m.Gpu = GpuOfAdapter(o.Gpus, m.InstancePath);
    std::vector<std::string> files;
    std::string attached;
    bool pass_through = false;
    std::set<std::string> seen;
    for (const std::string& drive : record->HardDrives) {
      const auto found = by_path.find(s.lower(drive));
      if (found == by_path.end()) {
        pass_through = true;  // no virtual disk file behind the drive
      } else if (EndsWithIgnoringCase(drive, ".vhds")) {
        continue;  // a VHD Set is shared between machines: another one may be using it
      } else if (found->second->Attached) {
        attached += "虚拟机的磁盘已经挂载在主机上：" + drive + "\n";
      } else if (seen.insert(found->first).second) {
        files.push_back(drive);
      }
    }
    if (m.Gpu == nullptr) {
      Reader::Unchecked(m, MachineOverview::kUnknownGpu);
    } else if (reader.PackageOf(*m.Gpu).directories.empty() &&
               reader.PackageOf(*m.Gpu).files.empty()) {
      Reader::Unchecked(m, MachineOverview::kEmptyPackage);
    } else if (m.Vm.State != inventory::kStateOff) {
      Reader::Unchecked(m, MachineOverview::kNotOff);
    } else if (!attached.empty()) {
      Reader::Unchecked(m, MachineOverview::kAttached, attached);
    } else if (files.empty()) {
      Reader::Unchecked(
          m, pass_through ? MachineOverview::kPassThroughOnly : MachineOverview::kNoDisk);
    } else {
      reader.Check(m, files);
      if (o.interrupted) {
        // Before the stretch ends: after an interruption, End does not return.
        if (interrupted) interrupted();
        return o;
      }
    }
    if (each) each(m);
    o.Machines.push_back(std::move(m));
  }
  return o;
}

}  // namespace tessivar::operations
