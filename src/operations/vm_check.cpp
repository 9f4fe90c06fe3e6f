// The read-back after disable and enable.
#include "operations/vm_check.h"

#include <charconv>

#include "base/unicode.h"
#include "inventory/json_reader.h"
#include "operations/shell_query.h"

namespace tessivar::operations {
namespace {

using inventory::JsonKind;
using inventory::JsonMember;
using inventory::JsonValue;

// A copy of this text is in the simulated shell (tools/hyperv-sim/check.cpp): change both.
constexpr std::string_view kCheckTail =
    " | Select-Object -Property Name,GuestControlledCacheTypes,LowMemoryMappedIoSpace,"
    "HighMemoryMappedIoSpace,@{Name='GpuPartitionAdapters';Expression={@("
    "Get-VMGpuPartitionAdapter -VM $_ | Select-Object -ExpandProperty InstancePath)}} | "
    "ConvertTo-Json";

Error Unreadable(std::string message) { return Error{"json: " + std::move(message)}; }

Status ReadSize(const JsonValue& value, std::string_view key, std::optional<std::uint64_t>* out) {
  if (value.kind == JsonKind::kNull) return Ok();
  std::uint64_t n = 0;
  const char* first = value.text.data();
  const char* last = first + value.text.size();
  // Only the digits of a whole number as written: "1.0", "1e9" and "-1" are no sizes.
  if (value.kind == JsonKind::kNumber && !value.text.empty() && value.text[0] != '-') {
    const auto [end, ec] = std::from_chars(first, last, n);
    if (ec == std::errc() && end == last) {
      *out = n;
      return Ok();
    }
  }
  return Unreadable(std::string(key) + " is no whole number of bytes");
}

Result<VmCheck> ReadMachine(const JsonValue& object) {
  if (object.kind != JsonKind::kObject) return Unreadable("the machine is no object");
  VmCheck check;
  const JsonValue* adapters = inventory::FindMember(object, "GpuPartitionAdapters");
  const JsonValue* cache = inventory::FindMember(object, "GuestControlledCacheTypes");
  const JsonValue* low = inventory::FindMember(object, "LowMemoryMappedIoSpace");
  const JsonValue* high = inventory::FindMember(object, "HighMemoryMappedIoSpace");
  // A member left out is no answer to what was asked: never read it as "no adapter".
  if (adapters == nullptr || cache == nullptr || low == nullptr || high == nullptr) {
    return Unreadable("a property of the machine is missing");
  }
  if (Status s = inventory::ReadTextList(*adapters, "GpuPartitionAdapters",
                                         &check.GpuPartitionAdapters);
      !s) {
    return s.error();
  }
  if (cache->kind == JsonKind::kTrue || cache->kind == JsonKind::kFalse) {
    check.GuestControlledCacheTypes = cache->kind == JsonKind::kTrue;
  } else if (cache->kind != JsonKind::kNull) {
    return Unreadable("GuestControlledCacheTypes is no boolean");
  }
  if (Status s = ReadSize(*low, "LowMemoryMappedIoSpace", &check.LowMemoryMappedIoSpace); !s) {
    return s.error();
  }
  if (Status s = ReadSize(*high, "HighMemoryMappedIoSpace", &check.HighMemoryMappedIoSpace); !s) {
    return s.error();
  }
  return check;
}

// Runs the check: the machine, or the lines that say why there is none to compare.
struct Reading {
  std::optional<VmCheck> machine;
  std::string lines;
};

Reading Read(inventory::Shell& shell, const inventory::VmInfo& vm) {
  inventory::ShellResult run = shell.Run(CheckCommand(vm), 0);
  if (run.error) {
    return {std::nullopt, "检查虚拟机的GPU-PV显卡错误：" + run.error->message() + "\n" + run.output + "\n"};
  }
  Result<std::optional<VmCheck>> decoded = DecodeCheck(run.output);
  if (!decoded) {
    return {std::nullopt,
            "读取虚拟机的GPU-PV显卡检查结果错误：" + decoded.error().message() + "\n" + run.output + "\n"};
  }
  if (!decoded->has_value()) return {std::nullopt, "找不到虚拟机“" + vm.Name + "”\n"};
  return {std::move(**decoded), ""};
}

std::string Shown(const std::optional<bool>& v) {
  return v ? (*v ? "True" : "False") : "";
}
std::string Shown(const std::optional<std::uint64_t>& v) {
  return v ? std::to_string(*v) : "";
}

// "虚拟机的<setting>为<value>，应为<expected>", or "" when the value is the expected one.
template <typename T>
std::string Setting(std::string_view name, const std::optional<T>& value, T expected) {
  if (value == expected) return "";
  const std::string want = Shown(std::optional<T>(expected));
  if (!value) return "虚拟机的" + std::string(name) + "没有值，应为" + want + "\n";
  return "虚拟机的" + std::string(name) + "为" + Shown(value) + "，应为" + want + "\n";
}

}  // namespace

std::string CheckCommand(const inventory::VmInfo& vm) {
  return "Get-VM -Name " + inventory::VmNameLiteral(vm.Name) + std::string(kCheckTail);
}

Result<std::optional<VmCheck>> DecodeCheck(std::string_view output) {
  std::string_view rest = output;
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  // Get-VM found nothing for the pattern: ConvertTo-Json had no input and wrote nothing.
  if (TrimBlanks(rest).empty()) return std::optional<VmCheck>();
  Result<JsonValue> parsed = inventory::ParseShellJson(output);
  if (!parsed) return parsed.error();
  const JsonValue& root = *parsed;
  if (root.kind == JsonKind::kArray) {
    if (root.items.empty()) return std::optional<VmCheck>();
    // The name must select exactly one machine: values of several would be no answer.
    if (root.items.size() > 1) return Unreadable("the name selects several machines");
    Result<VmCheck> one = ReadMachine(root.items[0]);
    if (!one) return one.error();
    return std::optional<VmCheck>(std::move(*one));
  }
  Result<VmCheck> one = ReadMachine(root);
  if (!one) return one.error();
  return std::optional<VmCheck>(std::move(*one));
}

Result<std::vector<std::string>> ReadGpuAdapters(inventory::Shell& shell,
                                                 const inventory::VmInfo& vm) {
  Result<std::optional<VmCheck>> read = QueryRecords(shell, CheckCommand(vm), DecodeCheck, true);
  if (!read) return Error{"读取虚拟机的GPU-PV显卡错误：" + read.error().message()};
  if (!read->has_value()) return Error{"找不到虚拟机“" + vm.Name + "”\n"};
  return std::move((*read)->GpuPartitionAdapters);
}

std::string CheckDisabled(inventory::Shell& shell, const inventory::VmInfo& vm) {
  Reading r = Read(shell, vm);
  if (!r.machine) return r.lines;
  const std::size_t left = r.machine->GpuPartitionAdapters.size();
  if (left == 0) return "";
  return "虚拟机上仍有" + std::to_string(left) + "个GPU-PV显卡\n";
}

std::string CheckEnabled(inventory::Shell& shell, const inventory::VmInfo& vm,
                         const inventory::PGpuInfo& gpu) {
  Reading r = Read(shell, vm);
  if (!r.machine) return r.lines;
  const VmCheck& m = *r.machine;
  std::string lines;
  bool added = false;
  for (const std::string& path : m.GpuPartitionAdapters) {
    added = added || EqualsIgnoringAsciiCase(path, gpu.Name);
  }
  if (!added) lines += "虚拟机上没有实例路径为" + gpu.Name + "的GPU-PV显卡\n";
  lines += Setting("GuestControlledCacheTypes", m.GuestControlledCacheTypes, true);
  lines += Setting("LowMemoryMappedIoSpace", m.LowMemoryMappedIoSpace, kLowMmio);
  lines += Setting("HighMemoryMappedIoSpace", m.HighMemoryMappedIoSpace, kHighMmio);
  return lines;
}

}  // namespace tessivar::operations
