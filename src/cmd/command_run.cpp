// The command-line run.
#include "cmd/command_run.h"

#include <string>
#include <vector>

#include "base/unicode.h"
#include "base/version.h"
#include "cmd/answer.h"
#include "cmd/check_all.h"
#include "cmd/hosts_run.h"
#include "cmd/menus.h"
#include "fileutil/path.h"
#include "inventory/vm_gpu_query.h"
#include "json/documents.h"
#include "json/json_writer.h"
#include "operations/disable_pgpu.h"
#include "operations/enable_pgpu.h"
#include "operations/update_guest.h"
#include "operations/vm_check.h"
#include "printer/console_printer.h"
#include "report/run_report.h"

namespace tessivar::cmd {
namespace {

std::string_view CommandName(Command command) {
  switch (command) {
    case Command::kEnable:
      return "enable";
    case Command::kDisable:
      return "disable";
    case Command::kUpdate:
      return "update";
    case Command::kStatus:
      return "status";
    case Command::kVersion:
      return "version";
    case Command::kHelp:
      return "help";
    case Command::kMenus:
      break;
  }
  return "";
}

std::string Quoted(std::string_view text) { return "“" + std::string(text) + "”"; }

using operations::GpuLabel;

// The document of a run's report, in ASCII alone with --ascii.
std::string DocumentText(const Invocation& inv, const report::RunReport& report) {
  const std::string document = json::Document(report);
  return inv.ascii ? json::EscapeNonAscii(document) : document;
}

// The GPUs as the menu numbers them, each with its instance path below.
std::string GpuListing(const std::vector<inventory::PGpuInfo>& gpus) {
  std::string listing;
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    listing += Entry(i + 1, GpuLabel(gpus[i]));
    listing.append("    ").append(gpus[i].Name).push_back('\n');
  }
  return listing;
}

// The lines of a command-line run go to standard output, or with --json to standard error, and
// into the report, from which the JSON document is made at the end. The progress line shows
// where those lines go to a console; the report never holds it.
class CommandRun {
 public:
  CommandRun(Services& s, const Invocation& inv)
      : s_(s),
        inv_(inv),
        printer_(inv.json && s.error_console != nullptr ? *s.error_console : s.console),
        events_(report_, printer_) {
    report_.command = std::string(CommandName(inv.command));
    report_.all = inv.all;
    report_.ran = true;
    report_.asks_gpu = inv.command != Command::kDisable;
  }

  int Run();

 private:
  void Print(std::string_view text) { events_.Note(text); }
  int Fail(std::string_view text) {
    Print(text);
    return kExitFailed;
  }
  int Operate();
  int Overview();
  const inventory::VmInfo* FindMachine();
  const inventory::PGpuInfo* FindGpu(const inventory::PGpuInfo* behind);
  const inventory::PGpuInfo* FindGpuOption();
  std::size_t ChoosePartition(const std::vector<std::string>& entries);

  Services& s_;
  const Invocation& inv_;
  report::RunReport report_;
  printer::ConsolePrinter printer_;
  report::Recorder events_;
  inventory::VmList vms_;
  inventory::PGpuList gpus_;
};

int CommandRun::Run() {
  // Child shells share our console and write in its output code page; the parsers read UTF-8.
  s_.console.UseUtf8OutputCodePage();
  report_.status = Operate();
  s_.console.RestoreOutputCodePage();
  events_.Flush();
  if (inv_.json) s_.console.Write(DocumentText(inv_, report_));
  return report_.status;
}

int CommandRun::Operate() {
  if (inv_.command == Command::kStatus || inv_.all) return Overview();
  vms_ = inventory::GetVmList(s_.shell);
  if (vms_.error) return Fail("读取虚拟机列表错误：" + vms_.error->message() + "\n");
  const inventory::VmInfo* vm = FindMachine();
  if (vm == nullptr) return kExitFailed;
  report_.machine = *vm;
  const bool shared = inventory::NameIsShared(vms_.items, *vm, s_.lower);
  if (inv_.command == Command::kDisable) {
    operations::DisablePGpu disable{*vm, s_.shell, events_, shared};
    return disable.Exec() ? kExitDone : kExitFailed;
  }
  const bool updating = inv_.command == Command::kUpdate;
  if (updating) {
    // Before any GPU is looked for: nothing that follows could change the answer.
    if (const std::optional<std::string_view> refusal = operations::UpdateRefusal(*vm, shared)) {
      events_.Separator();
      return Fail(*refusal);
    }
  }
  gpus_ = inventory::GetVMHostPGpu(s_.shell, s_.lower);
  if (gpus_.error) return Fail("读取支持的显卡错误：" + gpus_.error->message() + "\n");
  const inventory::PGpuInfo* behind = nullptr;
  if (updating) {
    const Result<std::vector<std::string>> adapters = operations::ReadGpuAdapters(s_.shell, *vm);
    if (!adapters) return Fail(adapters.error().message());
    behind = inventory::GpuOfAdapters(gpus_, *adapters).Only();
  }
  const inventory::PGpuInfo* gpu = FindGpu(behind);
  if (gpu == nullptr) return kExitFailed;
  report_.gpu = report::GpuEntry{static_cast<std::int64_t>(gpu - gpus_.items.data()) + 1,
                                 GpuLabel(*gpu), gpu->Name};
  if (inv_.command == Command::kEnable) {
    operations::EnablePGpu enable{*vm,   *gpu, s_.shell, events_, s_.file_system, s_.interruption,
                                  shared};
    return enable.Exec() ? kExitDone : kExitFailed;
  }
  const auto choose = [this](const std::vector<std::string>& entries) {
    return ChoosePartition(entries);
  };
  operations::UpdateGuest update{*vm,      *gpu,   s_.shell,        events_, s_.file_system,
                                 s_.lower, choose, s_.interruption, shared,  {}};
  update.hasher = s_.hasher;
  return update.Exec() ? kExitDone : kExitFailed;
}

// Entry 4 without its menu: the overview, then for update --all every stale machine that is off.
int CommandRun::Overview() {
  report_.overview = ShowOverview(s_, events_);
  if (!report_.overview) return kExitFailed;
  // What several hosts compare between nodes (docs/several-hosts.md).
  for (const inventory::PGpuInfo& gpu : report_.overview->Gpus.items) {
    report::GpuFacts facts;
    if (!gpu.PartitionCount.empty() &&
        gpu.PartitionCount.find_first_not_of("0123456789") == std::string::npos &&
        gpu.PartitionCount.size() < 10) {
      facts.partition_count = std::stoll(gpu.PartitionCount);
    }
    for (const std::string& dir : operations::FindDriver(gpu, s_.file_system)) {
      facts.driver_packages.push_back(fileutil::BaseName(dir));
    }
    report_.gpu_facts.push_back(std::move(facts));
  }
  if (inv_.command == Command::kStatus) return kExitDone;
  const auto choose = [this](const std::vector<std::string>& entries) {
    return ChoosePartition(entries);
  };
  UpdateAllResult updates =
      UpdateAll(s_, events_, *report_.overview, StaleMachines(*report_.overview), choose);
  report_.updates = std::move(updates.updates);
  report_.skipped = updates.not_off;
  return UpdateAllStatus(report_.Updated(), report_.Failed());
}

// The whole name, letter case ignored as Hyper-V ignores it; a name that several machines share
// is refused here, before any command, as the operations would refuse it.
const inventory::VmInfo* CommandRun::FindMachine() {
  const std::vector<inventory::VmInfo>& vms = vms_.items;
  const std::string key = s_.lower(inv_.machine);
  std::vector<const inventory::VmInfo*> found;
  for (const inventory::VmInfo& vm : vms) {
    if (s_.lower(vm.Name) == key) found.push_back(&vm);
  }
  if (found.size() == 1) return found[0];
  if (found.empty()) {
    Print("找不到名为" + Quoted(inv_.machine) + "的虚拟机\n");
    if (vms.empty()) {
      Print("主机上没有虚拟机\n");
    } else {
      Print("主机上的虚拟机：\n");
      for (const inventory::VmInfo& vm : vms) Print("  " + vm.Name + "\n");
    }
    return nullptr;
  }
  Print("有" + std::to_string(found.size()) + "台虚拟机名为" + Quoted(inv_.machine) +
        "（名称不区分大小写）：\n");
  for (const inventory::VmInfo* vm : found) Print("  " + vm->Name + "\n");
  Print(operations::kNameSharedLine);
  return nullptr;
}

// `behind`: the GPU behind the machine's only adapter (update), taken without --gpu; a --gpu
// that names another GPU is refused, since that GPU's package would not work in the guest.
const inventory::PGpuInfo* CommandRun::FindGpu(const inventory::PGpuInfo* behind) {
  if (behind != nullptr && !inv_.gpu) {
    Print(operations::AdapterGpuLine(*behind));
    return behind;
  }
  const inventory::PGpuInfo* gpu = FindGpuOption();
  if (behind == nullptr || gpu == nullptr || gpu == behind) return gpu;
  std::string adapter = GpuLabel(*behind);
  std::string chosen = GpuLabel(*gpu);
  // Two GPUs of one model: only their instance paths tell them apart.
  if (adapter == chosen) {
    adapter += "（" + behind->Name + "）";
    chosen += "（" + gpu->Name + "）";
  }
  Print("虚拟机“" + report_.machine->Name + "”的GPU-PV显卡是" + adapter + "，不是 --gpu 选择的" +
        chosen + "：另一块显卡的驱动程序包在这台虚拟机中不能工作\n");
  return nullptr;
}

// --gpu as a number from the GPU menu or an instance path (ASCII letter case ignored, as the
// enable's check compares them); without it, the host's only partitionable GPU.
const inventory::PGpuInfo* CommandRun::FindGpuOption() {
  const std::vector<inventory::PGpuInfo>& gpus = gpus_.items;
  if (gpus.empty()) {
    Print("主机上没有可分区的显卡\n");
    return nullptr;
  }
  if (!inv_.gpu) {
    if (gpus.size() == 1) return &gpus[0];
    Print("主机上有" + std::to_string(gpus.size()) +
          "个可分区的显卡，请用 --gpu <编号|实例路径> 选择其中一个：\n" + GpuListing(gpus));
    return nullptr;
  }
  const std::string& wanted = *inv_.gpu;
  if (wanted.find_first_not_of("0123456789") == std::string::npos) {
    const std::optional<std::int64_t> number = ParseAnswer(wanted);
    if (number && *number >= 1 && static_cast<std::uint64_t>(*number) <= gpus.size()) {
      return &gpus[static_cast<std::size_t>(*number - 1)];
    }
    Print("没有编号为" + wanted + "的可分区显卡，主机上的可分区显卡：\n" + GpuListing(gpus));
    return nullptr;
  }
  for (const inventory::PGpuInfo& gpu : gpus) {
    if (EqualsIgnoringAsciiCase(gpu.Name, wanted)) return &gpu;
  }
  Print("没有实例路径为" + Quoted(wanted) + "的可分区显卡，主机上的可分区显卡：\n" +
        GpuListing(gpus));
  return nullptr;
}

// Asked only when the disks hold several Windows partitions. Without --partition, or with a
// number past the list, the list is shown with the option to give, and the update stops.
std::size_t CommandRun::ChoosePartition(const std::vector<std::string>& entries) {
  std::string listing;
  for (std::size_t i = 0; i < entries.size(); ++i) listing += Entry(i + 1, entries[i]);
  if (inv_.partition && static_cast<std::uint64_t>(*inv_.partition) <= entries.size()) {
    return static_cast<std::size_t>(*inv_.partition);
  }
  if (inv_.all) {
    Print("虚拟机的磁盘上有" + std::to_string(entries.size()) +
          "个Windows分区，update --all 不替您选择，请用 update <虚拟机> --partition <编号> "
          "单独更新：\n" +
          listing);
  } else if (inv_.partition) {
    Print("没有编号为" + std::to_string(*inv_.partition) +
          "的Windows分区，虚拟机的磁盘上的Windows分区：\n" + listing);
  } else {
    Print("虚拟机的磁盘上有" + std::to_string(entries.size()) +
          "个Windows分区，请用 --partition <编号> 选择其中一个：\n" + listing);
  }
  return 0;
}

// A run that ends before any shell: the usage error or the missing elevation.
int Refuse(Services& s, const Invocation& inv, int status, const std::string& text) {
  (s.error_console != nullptr ? *s.error_console : s.console).Write(text);
  if (inv.json) {
    report::RunReport r;
    r.command = status == kExitUsage ? "" : std::string(CommandName(inv.command));
    r.status = status;
    r.lines = report::SplitLines(text);
    s.console.Write(DocumentText(inv, r));
  }
  return status;
}

}  // namespace

int UpdateAllStatus(std::size_t updated, std::size_t failed) {
  if (failed == 0) return kExitDone;
  return updated > 0 ? kExitPartial : kExitFailed;
}

int RunCommandLine(Services& s, const ParsedArguments& parsed) {
  const Invocation& inv = parsed.invocation;
  if (parsed.error) {
    return Refuse(s, inv, kExitUsage,
                  "tessivar：" + *parsed.error + "\n" + std::string(kUsageHint));
  }
  if (inv.command == Command::kHelp) {
    s.console.Write(UsageText());
    return kExitDone;
  }
  if (inv.command == Command::kVersion) {
    if (!inv.json) {
      s.console.Write("Tessivar " + std::string(kVersion) + "\n");
      return kExitDone;
    }
    report::RunReport r;
    r.command = "version";
    s.console.Write(DocumentText(inv, r));
    return kExitDone;
  }
  // Nothing is read or changed on this host: each node's own Tessivar checks its rights there.
  if (inv.Remote()) return RunOnHosts(s, inv);
  // The output of a copy started through "runas" would go to a window of its own and its exit
  // status to nobody: a script has to be elevated already.
  if (!s.elevation.IsElevated()) {
    return Refuse(s, inv, kExitNotElevated,
                  "tessivar：需要管理员权限。请在以管理员身份运行的命令提示符或PowerShell中运行，"
                  "或在计划任务中勾选“使用最高权限运行”\n");
  }
  return CommandRun(s, inv).Run();
}

}  // namespace tessivar::cmd
