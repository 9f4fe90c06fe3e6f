// The numbered console menus.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/line_reader.h"
#include "inventory/records.h"
#include "platform/console.h"

namespace tessivar::cmd {

inline constexpr int kEnable = 1;
inline constexpr int kDisable = 2;
inline constexpr int kUpdate = 3;
inline constexpr int kCheckAll = 4;

// One entry of a numbered list: "[number] name" and a line break.
std::string Entry(std::size_t number, std::string_view name);

// Each menu shows its entries and prompt and repeats, after one empty line, until an answer is
// valid. When standard input has ended and the answer is not valid it gives up instead, since
// no valid answer can ever come: the result is then empty (nullopt or nullptr). A last answer
// without a line feed still counts.
std::optional<int> SelectOperate(platform::Console& console, LineReader& reader);
const inventory::VmInfo* SelectVm(platform::Console& console, LineReader& reader,
                                  const std::vector<inventory::VmInfo>& vms);
const inventory::PGpuInfo* SelectPGpu(platform::Console& console, LineReader& reader,
                                      const std::vector<inventory::PGpuInfo>& gpus);
// The guest's Windows partitions, each entry a line of its own; the chosen entry's number from
// 1, or 0 as the others give nullptr.
std::size_t SelectPartition(platform::Console& console, LineReader& reader,
                            const std::vector<std::string>& entries);
// After the overview: whether to update the `count` machines that need it now; false to leave,
// also when input ended.
bool SelectUpdateAll(platform::Console& console, LineReader& reader, std::size_t count);

}  // namespace tessivar::cmd
