// The whole run of the program.
#include "cmd/run_flow.h"

#include <string>
#include <vector>

#include "base/unicode.h"
#include "base/version.h"
#include "cmd/check_all.h"
#include "cmd/command_run.h"
#include "cmd/menus.h"
#include "inventory/vm_gpu_query.h"
#include "operations/disable_pgpu.h"
#include "operations/enable_pgpu.h"
#include "operations/update_guest.h"
#include "operations/vm_check.h"
#include "printer/console_printer.h"

#ifndef TESSIVAR_QQ_INTEREST_GROUP
#define TESSIVAR_QQ_INTEREST_GROUP "000000000"
#endif
#ifndef TESSIVAR_QQ_OFFICIAL_GROUP
#define TESSIVAR_QQ_OFFICIAL_GROUP "000000000"
#endif

namespace tessivar::cmd {
namespace {

void Print(Services& s, std::string_view text) { s.console.Write(text); }

void Banner(Services& s) {
  Print(s, "Tessivar v" + std::string(kVersion) + "\n");
  Print(s, "兴趣交流QQ群：" TESSIVAR_QQ_INTEREST_GROUP "\n");
  Print(s, "官方交流QQ群：" TESSIVAR_QQ_OFFICIAL_GROUP "\n");
  Print(s, kSeparator);
}

// The GPU query, then the machine menu, which enable and update share; false when the run ends
// there. `gpus` holds the records that the GPU menu then lists.
bool SelectVmForGpu(Services& s, const std::vector<inventory::VmInfo>& vms,
                    inventory::PGpuList* gpus, const inventory::VmInfo** vm) {
  *gpus = inventory::GetVMHostPGpu(s.shell, s.lower);
  if (gpus->error) {
    Print(s, "读取支持的显卡错误：" + gpus->error->message() + "\n");
    return false;
  }
  if (vms.empty() || gpus->items.empty()) {
    Print(s, "没有支持的虚拟机或显卡\n");
    return false;
  }
  *vm = SelectVm(s.console, s.reader, vms);
  return *vm != nullptr;
}

void Enable(Services& s, const std::vector<inventory::VmInfo>& vms) {
  inventory::PGpuList gpus;
  const inventory::VmInfo* vm = nullptr;
  if (!SelectVmForGpu(s, vms, &gpus, &vm)) return;
  const inventory::PGpuInfo* gpu = SelectPGpu(s.console, s.reader, gpus.items);
  if (gpu == nullptr) return;
  printer::ConsolePrinter printer(s.console);
  operations::EnablePGpu enable{*vm,
                                *gpu,
                                s.shell,
                                printer,
                                s.file_system,
                                s.interruption,
                                inventory::NameIsShared(vms, *vm, s.lower)};
  enable.Exec();
}

// The machine is refused before the GPU is asked for; the GPU is the one behind the machine's
// only adapter, or asked for as enable asks.
void Update(Services& s, const std::vector<inventory::VmInfo>& vms) {
  inventory::PGpuList gpus;
  const inventory::VmInfo* vm = nullptr;
  if (!SelectVmForGpu(s, vms, &gpus, &vm)) return;
  const bool shared = inventory::NameIsShared(vms, *vm, s.lower);
  printer::ConsolePrinter printer(s.console);
  if (const std::optional<std::string_view> refusal = operations::UpdateRefusal(*vm, shared)) {
    printer.Separator();
    printer.Note(*refusal);
    return;
  }
  const Result<std::vector<std::string>> adapters = operations::ReadGpuAdapters(s.shell, *vm);
  if (!adapters) {
    printer.Note(adapters.error().message());
    return;
  }
  const inventory::PGpuInfo* gpu = inventory::GpuOfAdapters(gpus, *adapters).Only();
  if (gpu != nullptr) {
    printer.Note(operations::AdapterGpuLine(*gpu));
  } else {
    gpu = SelectPGpu(s.console, s.reader, gpus.items);
    if (gpu == nullptr) return;
  }
  const auto choose = [&s](const std::vector<std::string>& entries) {
    return SelectPartition(s.console, s.reader, entries);
  };
  operations::UpdateGuest update{*vm,     *gpu,   s.shell,        printer, s.file_system,
                                 s.lower, choose, s.interruption, shared};
  update.hasher = s.hasher;
  update.Exec();
}

void Disable(Services& s, const std::vector<inventory::VmInfo>& vms) {
  if (vms.empty()) {
    Print(s, "没有支持的虚拟机或显卡\n");
    return;
  }
  const inventory::VmInfo* vm = SelectVm(s.console, s.reader, vms);
  if (vm == nullptr) return;
  printer::ConsolePrinter printer(s.console);
  operations::DisablePGpu disable{*vm, s.shell, printer,
                                  inventory::NameIsShared(vms, *vm, s.lower)};
  disable.Exec();
}

// The elevated run up to the closing step; every early end returns here.
void RunElevated(Services& s) {
  Banner(s);
  const inventory::VmList vms = inventory::GetVmList(s.shell);
  if (vms.error) {
    Print(s, "读取虚拟机列表错误：" + vms.error->message() + "\n");
    return;
  }
  const std::optional<int> operation = SelectOperate(s.console, s.reader);
  if (!operation) return;
  if (*operation == kEnable) {
    Enable(s, vms.items);
  } else if (*operation == kUpdate) {
    Update(s, vms.items);
  } else if (*operation == kCheckAll) {
    CheckAll(s);
  } else {
    Disable(s, vms.items);
  }
}

}  // namespace

void Exit(Services& s) {
  Print(s, kSeparator);
  Print(s, "按回车键退出Tessivar！\n");
  s.console.RestoreOutputCodePage();
  // Read past the menus' reader: one character at a time until a line feed, the end of input,
  // a read error or the first character that is not blank.
  std::string pending;
  for (;;) {
    char byte;
    Result<std::size_t> got = s.console.Read(&byte, 1);
    if (!got || *got == 0) return;
    pending.push_back(byte);
    char32_t c;
    const std::size_t n = DecodeUtf8(pending, &c);
    if (n == 0 || (c == kReplacementChar && n == pending.size() && IncompleteUtf8Tail(pending))) {
      continue;  // a character still arriving
    }
    if (c == U'\n' || !IsBlank(c)) return;
    pending.clear();
  }
}

int RunMain(Services& s) {
  std::vector<std::string> args = s.elevation.Arguments();
  const bool relaunched = args.size() > 1 && args.back() == kRelaunchMarker;
  if (relaunched) args.pop_back();
  if (args.size() > 1) {
    return RunCommandLine(s,
                          ParseArguments(std::vector<std::string>(args.begin() + 1, args.end())));
  }

  if (!s.elevation.IsElevated()) {
    if (relaunched) {
      Print(s, "无法获得管理员权限，请以管理员身份运行Tessivar\n");
      Exit(s);
      return 0;
    }
    // Arguments are the command line's, so the menus' relaunch passes only its marker.
    s.elevation.RelaunchElevated(s.elevation.ExecutablePath(), std::string(kRelaunchMarker),
                                 s.elevation.WorkingDirectory());
    return 0;
  }

  // Child shells share our console and write in its output code page; the parsers read UTF-8.
  s.console.UseUtf8OutputCodePage();
  RunElevated(s);
  Exit(s);
  return 0;
}

}  // namespace tessivar::cmd
