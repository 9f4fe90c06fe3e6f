// The numbered console menus.
#include "cmd/menus.h"

#include <string>
#include <string_view>

#include "cmd/answer.h"

namespace tessivar::cmd {
namespace {

// Shows `listing` and `prompt` until an answer from 1 to `count` comes; 0 when input ends first.
std::size_t Ask(platform::Console& console, LineReader& reader, const std::string& listing,
                std::string_view prompt, std::size_t count) {
  if (count == 0) return 0;  // no answer could ever be valid
  for (;;) {
    console.Write(listing);
    console.Write(prompt);
    const LineReader::Line line = reader.ReadLine();
    const std::optional<std::int64_t> answer = ParseAnswer(line.text);
    if (answer && *answer >= 1 && static_cast<std::uint64_t>(*answer) <= count) {
      return static_cast<std::size_t>(*answer);
    }
    if (line.ended) {
      console.Write("\n");  // end the prompt's line; the run goes on to its closing step
      return 0;
    }
    console.Write("\n");
  }
}

}  // namespace

std::string Entry(std::size_t number, std::string_view name) {
  std::string entry(1, '[');
  entry.append(std::to_string(number)).append("] ").append(name).push_back('\n');
  return entry;
}

std::optional<int> SelectOperate(platform::Console& console, LineReader& reader) {
  const std::size_t choice = Ask(console, reader,
                                 "[1] 启用GPU-PV显卡虚拟化\n"
                                 "[2] 禁用GPU-PV显卡虚拟化\n"
                                 "[3] 更新虚拟机中的GPU-PV显卡驱动程序\n"
                                 "[4] 检查所有虚拟机中的GPU-PV显卡驱动程序\n",
                                 "选择要启用还是禁用GPU-PV：", 4);
  if (choice == 0) return std::nullopt;
  return static_cast<int>(choice);
}

const inventory::VmInfo* SelectVm(platform::Console& console, LineReader& reader,
                                  const std::vector<inventory::VmInfo>& vms) {
  std::string listing;
  for (std::size_t i = 0; i < vms.size(); ++i) listing += Entry(i + 1, vms[i].Name);
  const std::size_t choice =
      Ask(console, reader, listing, "选择要操作GPU-PV的虚拟机：", vms.size());
  return choice == 0 ? nullptr : &vms[choice - 1];
}

const inventory::PGpuInfo* SelectPGpu(platform::Console& console, LineReader& reader,
                                      const std::vector<inventory::PGpuInfo>& gpus) {
  std::string listing;
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    const inventory::PGpuInfo& gpu = gpus[i];
    listing += Entry(i + 1, gpu.GpuInfo != nullptr ? gpu.GpuInfo->Name : gpu.Name);
  }
  const std::size_t choice =
      Ask(console, reader, listing, "选择要虚拟化的GPU-PV显卡：", gpus.size());
  return choice == 0 ? nullptr : &gpus[choice - 1];
}

std::size_t SelectPartition(platform::Console& console, LineReader& reader,
                            const std::vector<std::string>& entries) {
  std::string listing;
  for (std::size_t i = 0; i < entries.size(); ++i) listing += Entry(i + 1, entries[i]);
  return Ask(console, reader, listing, "选择要写入驱动程序的Windows分区：", entries.size());
}

bool SelectUpdateAll(platform::Console& console, LineReader& reader, std::size_t count) {
  const std::string listing = Entry(1, "现在更新这" + std::to_string(count) + "台虚拟机") +
                              Entry(2, "不更新，退出");
  return Ask(console, reader, listing, "选择是否更新：", 2) == 1;
}

}  // namespace tessivar::cmd
