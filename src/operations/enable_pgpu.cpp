// The enable operation's six steps.
#include "operations/enable_pgpu.h"

#include <string_view>

#include "operations/disable_pgpu.h"
#include "operations/vm_check.h"

namespace tessivar::operations {
namespace {

using inventory::PsParameter;

// The step texts of the progress and error lines.
constexpr std::string_view kStepText[6] = {
    "[1] 正在移除存在的GPU-PV显卡", "[2] 正为虚拟机添加GPU-PV显卡", "[3] 正在配置虚拟机GPU-PV显卡",
    "[4] 正为虚拟机启用CPU写入合并", "[5] 配置虚拟机最小内存映射I/O", "[6] 配置虚拟机最大内存映射I/O",
};

struct Resource {
  std::string_view parameter;
  std::string inventory::PGpuInfo::*field;
};

constexpr Resource kResources[12] = {
    {"-MinPartitionVRAM", &inventory::PGpuInfo::MinPartitionVRAM},
    {"-MaxPartitionVRAM", &inventory::PGpuInfo::MaxPartitionVRAM},
    {"-OptimalPartitionVRAM", &inventory::PGpuInfo::OptimalPartitionVRAM},
    {"-MinPartitionEncode", &inventory::PGpuInfo::MinPartitionEncode},
    {"-MaxPartitionEncode", &inventory::PGpuInfo::MaxPartitionEncode},
    {"-OptimalPartitionEncode", &inventory::PGpuInfo::OptimalPartitionEncode},
    {"-MinPartitionDecode", &inventory::PGpuInfo::MinPartitionDecode},
    {"-MaxPartitionDecode", &inventory::PGpuInfo::MaxPartitionDecode},
    {"-OptimalPartitionDecode", &inventory::PGpuInfo::OptimalPartitionDecode},
    {"-MinPartitionCompute", &inventory::PGpuInfo::MinPartitionCompute},
    {"-MaxPartitionCompute", &inventory::PGpuInfo::MaxPartitionCompute},
    {"-OptimalPartitionCompute", &inventory::PGpuInfo::OptimalPartitionCompute},
};

}  // namespace

std::array<std::string, 6> EnableCommands(const inventory::VmInfo& vm,
                                          const inventory::PGpuInfo& gpu) {
  const std::string name = inventory::VmNameLiteral(vm.Name);
  std::string configure = "Set-VMGpuPartitionAdapter -VMName " + name;
  for (const Resource& r : kResources) {
    configure += ' ';
    const std::string& value = gpu.*r.field;
    // An empty value stands as nothing, so the shell rejects the command with its own message.
    configure += value.empty() ? std::string(r.parameter) : PsParameter(r.parameter, value);
  }
  return {
      RemoveAdapterCommand(vm),
      "Add-VMGpuPartitionAdapter -VMName " + name + " " + PsParameter("-InstancePath", gpu.Name),
      std::move(configure),
      "Set-VM -GuestControlledCacheTypes $true -VMName " + name,
      "Set-VM -LowMemoryMappedIoSpace 1GB -VMName " + name,
      "Set-VM -HighMemoryMappedIoSpace 32GB -VMName " + name,
  };
}

std::optional<std::string_view> ChangeRefusal(const inventory::VmInfo& vm, bool name_shared,
                                              std::string_view not_off) {
  if (name_shared) return kNameSharedLine;
  // The state read at the start of the run: a machine shut down since is still "not off".
  if (vm.State != inventory::kStateOff) return not_off;
  return std::nullopt;
}

bool MayEnable(EventSink& events, const inventory::VmInfo& vm, bool name_shared) {
  events.Separator();
  const std::optional<std::string_view> refusal =
      ChangeRefusal(vm, name_shared, "要启用GPU-PV的虚拟机没有关机\n");
  if (refusal) events.Note(*refusal);
  return !refusal;
}

bool EnablePGpu::Exec() {
  if (!MayEnable(events, Vm, NameShared)) return false;
  const std::array<std::string, 6> commands = EnableCommands(Vm, PGpu);
  for (std::size_t step = 0; step < commands.size(); ++step) {
    events.StepStarted(kStepText[step]);
    inventory::ShellResult result = shell.Run(commands[step], -1);
    // Step 1 only clears adapters left by an earlier run; its outcome does not matter.
    if (step == 0 || !result.error) continue;
    result.output.push_back('\n');
    events.StepFailed(kStepText[step], FailureKind::kShell, result.output);
    return false;
  }
  // Hyper-V reports no error for a -VMName pattern that matches nothing, so six silent steps
  // may have changed nothing: the machine is read back before a package is built for it. No
  // progress line, so that a run that succeeds prints what it always printed.
  const std::string differences = CheckEnabled(shell, Vm, PGpu);
  if (!differences.empty()) {
    events.StepFailed("[7] 正在检查虚拟机的GPU-PV显卡", FailureKind::kCheck, differences);
    return false;
  }
  return Driver();
}

}  // namespace tessivar::operations
