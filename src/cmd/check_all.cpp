// Entry 4: a short composition of the overview and the update of one machine.
#include "cmd/check_all.h"

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/menus.h"
#include "printer/console_printer.h"
#include "printer/overview_text.h"

namespace tessivar::cmd {

std::optional<operations::Overview> ShowOverview(Services& s, operations::EventSink& out) {
  out.Separator();
  if (s.hasher == nullptr) {
    out.Note("无法比较文件内容：系统没有提供SHA-256\n");
    return std::nullopt;
  }
  constexpr std::string_view kStep = "正在检查所有虚拟机中的GPU-PV显卡驱动程序";
  out.StepStarted(kStep);
  operations::OverviewServices services{s.shell, s.file_system, *s.hasher,
                                        s.lower, s.host_kernel, s.interruption};
  std::size_t number = 0;
  operations::Overview overview = operations::GetOverview(
      services,
      [&](const operations::MachineOverview& m) { out.Note(printer::MachineBlock(m, ++number)); },
      [&] { out.Note("检查被中断，虚拟机的磁盘已经卸载\n"); });
  if (overview.error) {
    out.Note("检查所有虚拟机中的GPU-PV显卡驱动程序错误\n");
    out.Separator();
    out.Note(overview.error->message());
    return std::nullopt;
  }
  if (overview.Machines.empty()) out.Note("没有虚拟机有GPU-PV显卡\n");
  out.Note(printer::WithoutAdapterLine(overview.WithoutAdapter));
  return overview;
}

std::vector<const operations::MachineOverview*> StaleMachines(
    const operations::Overview& overview) {
  std::vector<const operations::MachineOverview*> stale;
  for (const operations::MachineOverview& m : overview.Machines) {
    if (m.NeedsUpdate()) stale.push_back(&m);
  }
  return stale;
}

std::size_t UpdateAllResult::Updated() const {
  std::size_t count = 0;
  for (const report::MachineUpdate& u : updates) count += u.outcome.done ? 1 : 0;
  return count;
}

UpdateAllResult UpdateAll(Services& s, operations::EventSink& out,
                          const operations::Overview& overview,
                          const std::vector<const operations::MachineOverview*>& stale,
                          const operations::ChooseFunction& choose) {
  UpdateAllResult result;
  std::string not_written;
  std::size_t i = 0;
  for (const operations::MachineOverview& m : overview.Machines) {
    if (m.Vm.State != inventory::kStateOff) {
      ++result.not_off;
      continue;
    }
    if (std::find(stale.begin(), stale.end(), &m) == stale.end()) {
      if (m.GuestStatus == operations::MachineOverview::kCurrent) continue;
      result.updates.push_back({m.Vm.Name, {}, false, m.UncheckedReason, m.Hibernated()});
      not_written += printer::NotUpdatedLine(m);
      continue;
    }
    // Appended piece by piece: GCC 12 warns (-Wrestrict) of a chain of temporaries here.
    std::string head = "[";
    head += std::to_string(++i) + "/" + std::to_string(stale.size()) + "] " + m.Vm.Name + "\n";
    out.Note(head);
    // The name is checked against every machine, those without an adapter too: -VMName would
    // select them all.
    const inventory::VmInfo& vm = overview.All[m.Index];
    operations::UpdateGuest update{
        vm,     *m.Gpu,         s.shell,
        out,    s.file_system,  s.lower,
        choose, s.interruption, inventory::NameIsShared(overview.All, vm, s.lower),
        {}};
    update.hasher = s.hasher;
    result.updates.push_back({vm.Name, update.Run()});
  }
  out.Separator();
  if (!not_written.empty()) out.Note(not_written);
  out.Note(std::string("已经更新") + std::to_string(result.Updated()) + "台虚拟机，" +
           std::to_string(result.Failed()) + "台失败，" + std::to_string(result.not_off) +
           "台没有关机而跳过\n");
  return result;
}

void CheckAll(Services& s) {
  printer::ConsolePrinter printer(s.console);
  const std::optional<operations::Overview> overview = ShowOverview(s, printer);
  if (!overview) return;
  const std::vector<const operations::MachineOverview*> stale = StaleMachines(*overview);
  if (stale.empty()) return;
  s.console.Write(kSeparator);
  if (!SelectUpdateAll(s.console, s.reader, stale.size())) return;
  const auto choose = [&s](const std::vector<std::string>& entries) {
    return SelectPartition(s.console, s.reader, entries);
  };
  (void)UpdateAll(s, printer, *overview, stale, choose);
}

}  // namespace tessivar::cmd
