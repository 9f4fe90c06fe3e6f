// The JSON documents.
#include "json/documents.h"

#include "base/version.h"
#include "json/json_writer.h"
#include "printer/overview_text.h"

namespace tessivar::json {
namespace {

using operations::MachineOverview;

std::string_view GuestStatusName(MachineOverview::Status status) {
  switch (status) {
    case MachineOverview::kCurrent:
      return "current";
    case MachineOverview::kStale:
      return "stale";
    case MachineOverview::kNoPackage:
      return "none";
    case MachineOverview::kUnchecked:
      break;
  }
  return "unchecked";
}

std::string_view ReasonName(MachineOverview::Reason reason) {
  switch (reason) {
    case MachineOverview::kNotOff:
      return "notOff";
    case MachineOverview::kUnknownGpu:
      return "unknownGpu";
    case MachineOverview::kEmptyPackage:
      return "emptyPackage";
    case MachineOverview::kNoDisk:
      return "noDisk";
    case MachineOverview::kPassThroughOnly:
      return "passThroughOnly";
    case MachineOverview::kAttached:
      return "attached";
    case MachineOverview::kNoWindows:
      return "noWindows";
    case MachineOverview::kBitLocker:
      return "bitLocker";
    case MachineOverview::kUnreadable:
      return "unreadable";
    case MachineOverview::kNone:
      break;
  }
  return "";
}

std::string_view FindingName(operations::Finding::Kind kind) {
  switch (kind) {
    case operations::Finding::kMakerDriver:
      return "makerDriver";
    case operations::Finding::kBuildDiffers:
      return "buildDiffers";
    case operations::Finding::kSystemFileMissing:
      return "systemFileMissing";
    case operations::Finding::kSystemFileDiffers:
      return "systemFileDiffers";
    case operations::Finding::kHibernated:
      return "hibernated";
    case operations::Finding::kStaleVersions:
      break;
  }
  return "staleVersions";
}

std::string_view FailureName(std::optional<operations::FailureKind> kind) {
  if (!kind) return "failed";
  switch (*kind) {
    case operations::FailureKind::kShell:
      return "shell";
    case operations::FailureKind::kRefused:
      return "refused";
    case operations::FailureKind::kFile:
      return "file";
    case operations::FailureKind::kInterrupted:
      return "interrupted";
    case operations::FailureKind::kCheck:
      return "check";
    case operations::FailureKind::kNoChoice:
      break;
  }
  return "noChoice";
}

// Why an update-all's machine is not current: null when it was updated.
void WriteUpdateReason(JsonWriter& json, const report::MachineUpdate& u) {
  json.Key("reason");
  if (u.outcome.done) {
    json.Null();
  } else if (u.written) {
    json.String(FailureName(u.outcome.failure));
  } else if (u.hibernated && u.unchecked == MachineOverview::kNone) {
    json.String("hibernated");
  } else {
    json.String(ReasonName(u.unchecked));
  }
}

void WriteStrings(JsonWriter& json, const std::vector<std::string>& items) {
  json.BeginArray();
  for (const std::string& item : items) json.String(item);
  json.EndArray();
}

void WriteHead(JsonWriter& json, const report::RunReport& r) {
  json.Key("version").Number(kJsonVersion).Key("tessivar").String(kVersion);
  json.Key("command");
  if (r.command.empty()) {
    json.Null();
  } else {
    json.String(r.command);
  }
  json.Key("exitCode").Number(r.status).Key("ok").Bool(r.status == 0);
}

void WriteGpu(JsonWriter& json, const report::GpuEntry& gpu) {
  json.BeginObject().Key("number").Number(gpu.number).Key("name").String(gpu.name);
  json.Key("instancePath").String(gpu.instance_path).EndObject();
}

std::string_view LinuxStateName(const operations::LinuxGuestView& v) {
  if (v.unreadable) return "unreadable";
  switch (v.state) {
    case operations::LinuxGuestState::kNoBundle:
      return "noBundle";
    case operations::LinuxGuestState::kNeverInstalled:
      return "neverInstalled";
    case operations::LinuxGuestState::kStale:
      return "stale";
    case operations::LinuxGuestState::kCurrent:
      break;
  }
  return "current";
}

void OptionalString(JsonWriter& json, const std::optional<std::string>& text) {
  if (text) {
    json.String(*text);
  } else {
    json.Null();
  }
}

// A Linux guest: its state, the disk's bundle against the host's, what the guest last applied
// (status.json's facts as the guest wrote them) and the findings' lines.
void WriteLinux(JsonWriter& json, const operations::LinuxGuestView& v) {
  json.BeginObject().Key("state").String(LinuxStateName(v));
  json.Key("diskBundle");
  OptionalString(json, v.facts.disk_bundle);
  json.Key("diskBundleCurrent").Bool(v.facts.disk_bundle_current);
  json.Key("applied");
  if (v.facts.status) {
    const inventory::GuestStatus& st = *v.facts.status;
    json.BeginObject().Key("bundle");
    OptionalString(json, st.bundle);
    json.Key("time").String(st.time).Key("result").String(st.result);
    json.Key("kernel").String(st.kernel);
    json.Key("problems");
    WriteStrings(json, st.problems);
    json.EndObject();
  } else {
    json.Null();
  }
  json.Key("hostMissing");
  WriteStrings(json, v.facts.host_missing);
  json.Key("lines").BeginArray();
  for (const std::string& line : v.lines) json.String(line.substr(0, line.size() - 1));
  json.EndArray();
  json.EndObject();
}

void WriteMachine(JsonWriter& json, const MachineOverview& m, const operations::Overview& o) {
  json.BeginObject();
  json.Key("name").String(m.Vm.Name).Key("state").Number(m.Vm.State);
  json.Key("off").Bool(m.Vm.State == inventory::kStateOff);
  json.Key("gpu").BeginObject();
  if (m.Gpu != nullptr) {
    json.Key("number").Number(static_cast<std::int64_t>(m.Gpu - o.Gpus.items.data()) + 1);
    json.Key("name").String(operations::GpuLabel(*m.Gpu));
  } else {
    json.Key("number").Null().Key("name").Null();
  }
  json.Key("instancePath").String(m.InstancePath).EndObject();
  json.Key("guest").BeginObject().Key("status").String(GuestStatusName(m.GuestStatus));
  json.Key("reason");
  if (m.GuestStatus == MachineOverview::kUnchecked) {
    json.String(ReasonName(m.UncheckedReason));
  } else {
    json.Null();
  }
  json.Key("versions");
  WriteStrings(json, m.Held);
  json.EndObject();
  json.Key("findings").BeginArray();
  for (const operations::Finding& f : m.Findings) {
    json.BeginObject().Key("kind").String(FindingName(f.kind));
    json.Key("text").String(printer::FindingLine(f)).EndObject();
  }
  json.EndArray();
  json.Key("leftAttached");
  WriteStrings(json, m.LeftAttached);
  json.Key("linux");
  if (m.Linux) {
    WriteLinux(json, *m.Linux);
  } else {
    json.Null();
  }
  json.EndObject();
}

void WriteOverview(JsonWriter& json, const report::RunReport& r) {
  if (r.all) json.Key("all").Bool(true);
  if (!r.overview) return;
  const operations::Overview& o = *r.overview;
  json.Key("gpus").BeginArray();
  for (std::size_t i = 0; i < o.Gpus.items.size(); ++i) {
    const inventory::PGpuInfo& gpu = o.Gpus.items[i];
    json.BeginObject().Key("number").Number(static_cast<std::int64_t>(i) + 1);
    json.Key("name").String(operations::GpuLabel(gpu)).Key("instancePath").String(gpu.Name);
    const report::GpuFacts facts = i < r.gpu_facts.size() ? r.gpu_facts[i] : report::GpuFacts{};
    json.Key("partitionCount");
    if (facts.partition_count) {
      json.Number(*facts.partition_count);
    } else {
      json.Null();
    }
    json.Key("driverPackages");
    WriteStrings(json, facts.driver_packages);
    json.EndObject();
  }
  json.EndArray();
  // Every machine in the machine list's order; one without an adapter has no GPU and no guest
  // check.
  std::vector<const MachineOverview*> by_index(o.All.size(), nullptr);
  for (const MachineOverview& m : o.Machines) {
    if (m.Index < by_index.size()) by_index[m.Index] = &m;
  }
  json.Key("machines").BeginArray();
  for (std::size_t i = 0; i < o.All.size(); ++i) {
    if (by_index[i] != nullptr) {
      WriteMachine(json, *by_index[i], o);
      continue;
    }
    const inventory::VmInfo& vm = o.All[i];
    json.BeginObject().Key("name").String(vm.Name).Key("state").Number(vm.State);
    json.Key("off").Bool(vm.State == inventory::kStateOff);
    json.Key("gpu").Null().Key("guest").Null().Key("findings").BeginArray().EndArray();
    json.Key("leftAttached").BeginArray().EndArray().Key("linux").Null().EndObject();
  }
  json.EndArray();
  json.Key("machinesWithoutAdapter").Number(static_cast<std::int64_t>(o.WithoutAdapter));
  if (!r.all) return;
  json.Key("updates").BeginArray();
  for (const report::MachineUpdate& u : r.updates) {
    json.BeginObject().Key("name").String(u.name);
    json.Key("result").String(u.outcome.done ? "updated" : "failed");
    json.Key("written").Bool(u.written);
    WriteUpdateReason(json, u);
    json.EndObject();
  }
  json.EndArray();
  json.Key("updated").Number(static_cast<std::int64_t>(r.Updated()));
  json.Key("failed").Number(static_cast<std::int64_t>(r.Failed()));
  json.Key("skipped").Number(static_cast<std::int64_t>(r.skipped));
}

}  // namespace

std::string Document(const report::RunReport& r) {
  JsonWriter json;
  json.BeginObject();
  WriteHead(json, r);
  if (r.ran && (r.command == "status" || r.all)) {
    WriteOverview(json, r);
  } else if (r.ran) {
    json.Key("machine");
    if (r.machine) {
      json.BeginObject().Key("name").String(r.machine->Name).Key("state").Number(r.machine->State);
      json.Key("off").Bool(r.machine->State == inventory::kStateOff).EndObject();
    } else {
      json.Null();
    }
    if (r.asks_gpu) {
      json.Key("gpu");
      if (r.gpu) {
        WriteGpu(json, *r.gpu);
      } else {
        json.Null();
      }
    }
  }
  json.Key("messages");
  WriteStrings(json, r.lines);
  json.EndObject();
  return json.Take();
}

}  // namespace tessivar::json
