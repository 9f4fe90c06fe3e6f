// The overview's texts.
#include "printer/overview_text.h"

#include "inventory/disk_query.h"

namespace tessivar::printer {
namespace {

using operations::Finding;
using operations::MachineOverview;

constexpr std::string_view kIndent = "    ";

std::string Reason(const MachineOverview& m) {
  switch (m.UncheckedReason) {
    case MachineOverview::kNotOff:
      return "虚拟机没有关机，Hyper-V正在使用它的磁盘";
    case MachineOverview::kUnknownGpu:
      return "主机上没有该显卡，无法确定驱动程序包";
    case MachineOverview::kEmptyPackage:
      return "找不到该显卡的驱动程序文件";
    case MachineOverview::kNoDisk:
      return "虚拟机没有硬盘";
    case MachineOverview::kPassThroughOnly:
      return "虚拟机只有直通磁盘";
    case MachineOverview::kAttached:
      return "虚拟机的磁盘已经挂载在主机上";
    case MachineOverview::kNoWindows:
      return "在虚拟机的磁盘上找不到Windows分区";
    case MachineOverview::kBitLocker:
      return "虚拟机的Windows分区被BitLocker锁定，请先在虚拟机中暂停BitLocker保护";
    case MachineOverview::kUnreadable:
      return "无法读取虚拟机的磁盘";
    case MachineOverview::kNone:
      break;
  }
  return "原因不明";
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : "、") + item;
  return out;
}

std::string Short(const std::optional<std::string>& digest) {
  return digest ? digest->substr(0, 12) : std::string("无");
}

std::string LinuxStatusLine(const operations::LinuxGuestView& v) {
  if (v.unreadable) return "Linux虚拟机：无法读取交付盘";
  switch (v.state) {
    case operations::LinuxGuestState::kNoBundle:
      return "Linux虚拟机：还没有交付盘上的文件包";
    case operations::LinuxGuestState::kNeverInstalled:
      return "Linux虚拟机：交付盘上有文件包，虚拟机内尚未安装";
    case operations::LinuxGuestState::kStale:
      return "Linux虚拟机：旧版本";
    case operations::LinuxGuestState::kCurrent:
      break;
  }
  return "Linux虚拟机：与主机的文件相同，虚拟机已应用";
}

// The two bundles: the disk's and the one the guest last applied, with when and how.
std::string BundleLine(const operations::LinuxGuestView& v) {
  std::string line = "交付盘上的文件包：" + Short(v.facts.disk_bundle);
  if (v.facts.status) {
    line += "；虚拟机已应用：" + Short(v.facts.status->bundle) + "（" + v.facts.status->time + "，" +
            v.facts.status->result + "）";
  }
  return line;
}

std::string StatusLine(const MachineOverview& m) {
  if (m.Linux && !m.Linux->unreadable) return LinuxStatusLine(*m.Linux);
  switch (m.GuestStatus) {
    case MachineOverview::kCurrent:
      return "驱动程序：与主机的驱动程序包相同";
    case MachineOverview::kStale:
      if (m.Held.empty()) return "驱动程序：旧版本，虚拟机中缺少部分驱动程序文件";
      return std::string("驱动程序：旧版本，虚拟机中是") + Joined(m.Held);
    case MachineOverview::kNoPackage:
      return "驱动程序：虚拟机中没有GPU-PV显卡驱动程序包";
    case MachineOverview::kUnchecked:
      break;
  }
  return std::string("驱动程序：无法检查，") + Reason(m);
}

// Detail lines indented under the block, their own breaks kept.
std::string Indented(std::string_view lines) {
  std::string out;
  std::size_t start = 0;
  while (start < lines.size()) {
    std::size_t end = lines.find('\n', start);
    if (end == std::string_view::npos) end = lines.size();
    out += std::string(kIndent) + std::string(kIndent) +
           std::string(lines.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string FindingLine(const Finding& f) {
  switch (f.kind) {
    case Finding::kMakerDriver:
      return std::string("虚拟机中安装了显卡厂商的驱动程序（") + f.subject +
             "），它会取代主机的驱动程序：请在虚拟机中卸载它";
    case Finding::kBuildDiffers:
      return std::string("虚拟机的Windows版本") + fileutil::VersionText(*f.guest) + "与主机的" +
             fileutil::VersionText(*f.host) +
             "不同：驱动程序可能无法工作，请将虚拟机的Windows更新到与主机相同的版本";
    case Finding::kSystemFileMissing:
      return std::string("虚拟机中缺少系统文件") + f.subject + "：请更新虚拟机中的驱动程序";
    case Finding::kSystemFileDiffers:
      return std::string("虚拟机中的系统文件") + f.subject +
             "与主机的不同：请更新虚拟机中的驱动程序";
    case Finding::kHibernated:
      return "虚拟机的Windows处于休眠状态（快速启动）：现在写入的内容会在它恢复时丢失或损坏磁盘，"
             "请在虚拟机中运行 shutdown /s /t 0 完全关机，或关闭快速启动";
    case Finding::kStaleVersions:
      return std::string("虚拟机中留有") + std::to_string(f.count) + "个旧版本的驱动程序包，共" +
             BytesText(f.bytes) + "：更新时会删除它们";
  }
  return "";
}

std::string StateText(std::int64_t state) {
  switch (state) {
    case 2:
      return "正在运行";
    case 3:
      return "已关机";
    case 6:
      return "已保存";
    case 9:
      return "已暂停";
    default:
      return std::string("状态") + std::to_string(state);
  }
}

std::string BytesText(std::uint64_t bytes) {
  const bool gb = bytes >= (std::uint64_t{1} << 30);
  const std::uint64_t unit = gb ? (std::uint64_t{1} << 30) : (std::uint64_t{1} << 20);
  const std::uint64_t tenths = (bytes * 10 + unit / 2) / unit;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + (gb ? " GB" : " MB");
}

std::string MachineBlock(const MachineOverview& m, std::size_t number) {
  std::string out = std::string("[") + std::to_string(number) + "] " + m.Vm.Name + "（" +
                    StateText(m.Vm.State) + "）\n";
  out += std::string(kIndent) + "显卡：" +
         (m.Gpu != nullptr ? operations::GpuLabel(*m.Gpu)
                           : std::string("未知显卡 ") + m.InstancePath) +
         "\n";
  out += std::string(kIndent) + StatusLine(m) + "\n";
  if (m.GuestStatus == MachineOverview::kUnchecked) out += Indented(m.Detail);
  if (m.Linux && !m.Linux->unreadable) {
    if (m.Linux->facts.disk_bundle) out += std::string(kIndent) + BundleLine(*m.Linux) + "\n";
    for (const std::string& line : m.Linux->lines) out += std::string(kIndent) + "- " + line;
  }
  for (const Finding& f : m.Findings) out += std::string(kIndent) + "- " + FindingLine(f) + "\n";
  if (!m.LeftAttached.empty()) {
    out += std::string(kIndent) + "无法卸载虚拟机的磁盘，请在启动虚拟机前手动运行：\n";
    for (const std::string& path : m.LeftAttached) {
      out +=
          std::string(kIndent) + std::string(kIndent) + inventory::DismountVhdCommand(path) + "\n";
    }
  }
  return out;
}

std::string NotUpdatedLine(const MachineOverview& m) {
  const std::string why = m.GuestStatus == MachineOverview::kUnchecked
                              ? "无法检查，" + Reason(m)
                              : std::string("虚拟机的Windows处于休眠状态（快速启动）");
  return "没有更新" + m.Vm.Name + "：" + why + "\n";
}

std::string WithoutAdapterLine(std::size_t count) {
  if (count == 0) return "";
  return std::string("另有") + std::to_string(count) + "台虚拟机没有GPU-PV显卡\n";
}

}  // namespace tessivar::printer
