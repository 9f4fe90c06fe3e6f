// Entry 4: a short composition of the overview and the update of one machine.
#include "cmd/check_all.h"

#include <string>
#include <vector>

#include "cmd/menus.h"
#include "cmd/overview_text.h"
#include "operations/overview.h"
#include "operations/update_guest.h"

namespace tessivar::cmd {

void CheckAll(Services& s) {
  s.console.Write(kSeparator);
  if (s.hasher == nullptr) {
    s.console.Write("无法比较文件内容：系统没有提供SHA-256\n");
    return;
  }
  s.console.Write("正在检查所有虚拟机中的GPU-PV显卡驱动程序 ....\n");
  operations::OverviewServices services{s.shell, s.file_system, *s.hasher,
                                        s.lower, s.host_kernel, s.interruption};
  std::size_t number = 0;
  const operations::Overview overview = operations::GetOverview(
      services,
      [&](const operations::MachineOverview& m) { s.console.Write(MachineBlock(m, ++number)); },
      [&] { s.console.Write("检查被中断，虚拟机的磁盘已经卸载\n"); });
  if (overview.error) {
    s.console.Write("检查所有虚拟机中的GPU-PV显卡驱动程序错误\n");
    s.console.Write(kSeparator);
    s.console.Write(overview.error->message);
    return;
  }
  if (overview.Machines.empty()) s.console.Write("没有虚拟机有GPU-PV显卡\n");
  s.console.Write(WithoutAdapterLine(overview.WithoutAdapter));

  std::vector<const operations::MachineOverview*> stale;
  std::size_t not_off = 0;
  for (const operations::MachineOverview& m : overview.Machines) {
    if (m.NeedsUpdate()) stale.push_back(&m);
    if (m.UncheckedReason == operations::MachineOverview::kNotOff) ++not_off;
  }
  if (stale.empty()) return;
  s.console.Write(kSeparator);
  if (!SelectUpdateAll(s.console, s.reader, stale.size())) return;

  const auto choose = [&s](const std::vector<std::string>& entries) {
    return SelectPartition(s.console, s.reader, entries);
  };
  std::size_t updated = 0;
  for (std::size_t i = 0; i < stale.size(); ++i) {
    const operations::MachineOverview& m = *stale[i];
    s.console.Write(std::string("[") + std::to_string(i + 1) + "/" + std::to_string(stale.size()) +
                    "] " + m.Vm.Name + "\n");
    // The name is checked against every machine, those without an adapter too: -VMName would
    // select them all.
    const inventory::VmInfo& vm = overview.All[m.Index];
    operations::UpdateGuest update{
        vm,        *m.Gpu,         s.shell,
        s.console, s.file_system,  s.lower,
        choose,    s.interruption, inventory::NameIsShared(overview.All, vm, s.lower),
        {}};
    if (update.Exec()) ++updated;
  }
  s.console.Write(kSeparator);
  s.console.Write(std::string("已经更新") + std::to_string(updated) + "台虚拟机，" +
                  std::to_string(stale.size() - updated) + "台失败，" + std::to_string(not_off) +
                  "台没有关机而跳过\n");
}

}  // namespace tessivar::cmd
