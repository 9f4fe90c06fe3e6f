// The disable operation.
#include "operations/disable_pgpu.h"

#include "operations/vm_check.h"

namespace tessivar::operations {

std::string RemoveAdapterCommand(const inventory::VmInfo& vm) {
  return "Remove-VMGpuPartitionAdapter -VMName " + inventory::VmNameLiteral(vm.Name);
}

bool DisablePGpu::Exec() {
  console.Write("-----------------------\n");
  if (NameShared) {
    console.Write(kNameSharedLine);
    return false;
  }
  // The state read at the start of the run: a machine shut down since is still "not off".
  if (Vm.State != inventory::kStateOff) {
    console.Write("要禁用GPU-PV的虚拟机没有关机\n");
    return false;
  }
  console.Write("正在禁用虚拟机上的GPU-PV显卡\n");
  inventory::ShellResult removal = shell.Run(RemoveAdapterCommand(Vm), -1);
  // The removal's exit status alone proves nothing: a name whose pattern matches no machine
  // succeeds silently. What counts is what the host shows afterwards.
  const std::string differences = CheckDisabled(shell, Vm);
  if (differences.empty()) {
    console.Write("已经禁用虚拟机上的GPU-PV显卡\n");
    return true;
  }
  console.Write("正在禁用虚拟机上的GPU-PV显卡 错误\n");
  console.Write("-----------------------\n");
  if (!removal.output.empty()) {
    removal.output.push_back('\n');
    console.Write(removal.output);
  }
  console.Write(differences);
  return false;
}

}  // namespace tessivar::operations
