// The console printer.
#include "printer/console_printer.h"

namespace tessivar::printer {

void ConsolePrinter::StepStarted(std::string_view step) { Write(std::string(step) + " ....\n"); }

void ConsolePrinter::StepFailed(std::string_view step, operations::FailureKind,
                                std::string_view detail) {
  Write(std::string(step) + " 错误\n");
  Write(kSeparator);
  Write(detail);
}

// A Linux guest's: the delivery disk, which the guest applies at its next boot.
std::string LinuxClosingLine(const operations::UpdateOutcome& o) {
  std::string line;
  if (o.done) {
    line = o.packages_written > 0 ? "已经更新交付盘：写入新的文件包，共" +
                                        std::to_string(o.files_written) +
                                        "个文件，虚拟机下次启动时自动应用"
                                  : "交付盘已是最新：写入" + std::to_string(o.files_written) +
                                        "个文件";
  } else {
    line = o.interrupted ? "更新交付盘被中断" : "没有完成更新交付盘";
    line += "，交付盘上原有的文件包保持完整";
  }
  if (o.left_mounted) line += "；交付盘仍挂载在主机上，请按上面的命令卸载后再启动虚拟机";
  return line + "\n";
}

std::string ClosingLine(const operations::UpdateOutcome& o) {
  if (o.linux_guest) return LinuxClosingLine(o);
  const std::string summary = "写入" + std::to_string(o.packages_written) + "个驱动程序包、" +
                              std::to_string(o.files_written) + "个系统文件，删除" +
                              std::to_string(o.old_removed) + "个旧版本";
  std::string line;
  if (o.done) {
    line = "已经更新虚拟机中的GPU-PV显卡驱动程序：" + summary;
  } else {
    if (o.interrupted) {
      line = "更新虚拟机中的GPU-PV显卡驱动程序被中断";
    } else {
      line = o.Changed() ? "没有完成更新虚拟机中的GPU-PV显卡驱动程序"
                         : "没有更新虚拟机中的GPU-PV显卡驱动程序";
    }
    line += o.Changed() ? "：已经" + summary + "，其余文件保持原样" : "，虚拟机中的文件没有改动";
  }
  if (o.left_mounted) line += "；虚拟机的磁盘仍挂载在主机上，请按上面的命令卸载后再启动虚拟机";
  return line + "\n";
}

}  // namespace tessivar::printer
