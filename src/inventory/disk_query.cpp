// The disk commands and the decoding of their answers.
#include "inventory/disk_query.h"

#include <charconv>
#include <functional>

#include "base/unicode.h"
#include "inventory/delivery_disk.h"
#include "inventory/json_reader.h"
#include "inventory/powershell.h"

namespace tessivar::inventory {
namespace {

constexpr std::string_view kToJson = " | ConvertTo-Json";

std::string Number(std::int64_t n) { return std::to_string(n); }

std::string KindName(const JsonValue& value) {
  switch (value.kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kFalse:
    case JsonKind::kTrue:
      return "bool";
    case JsonKind::kNumber:
      return "number " + value.text;
    case JsonKind::kString:
      return "string";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kObject:
      return "object";
  }
  return "value";
}

// Reads the members of one object; the first fault is kept and named after the record's type.
class Fields {
 public:
  Fields(const JsonValue& object, std::string_view type) : object_(object), type_(type) {}

  // Null and a missing key are "absent": nullopt, and a fault when `required`.
  std::optional<std::string> Text(std::string_view key, bool required = false) {
    const JsonValue* value = Find(key, required);
    if (value == nullptr) return std::nullopt;
    if (value->kind == JsonKind::kString) return value->text;
    Mismatch(key, *value, "string");
    return std::nullopt;
  }

  std::optional<std::int64_t> Int(std::string_view key, bool required = false) {
    const JsonValue* value = Find(key, required);
    if (value == nullptr) return std::nullopt;
    std::int64_t n = 0;
    if (value->kind == JsonKind::kNumber && WholeNumber(value->text, &n)) return n;
    Mismatch(key, *value, "int64");
    return std::nullopt;
  }

  std::optional<std::uint64_t> UInt(std::string_view key) {
    const JsonValue* value = Find(key, false);
    if (value == nullptr) return std::nullopt;
    std::uint64_t n = 0;
    if (value->kind == JsonKind::kNumber && WholeNumber(value->text, &n)) return n;
    Mismatch(key, *value, "uint64");
    return std::nullopt;
  }

  std::optional<bool> Bool(std::string_view key, bool required = false) {
    const JsonValue* value = Find(key, required);
    if (value == nullptr) return std::nullopt;
    if (value->kind == JsonKind::kTrue) return true;
    if (value->kind == JsonKind::kFalse) return false;
    Mismatch(key, *value, "bool");
    return std::nullopt;
  }

  // An enum read as its number: any other value (a text, a fraction) is no number the tool can
  // trust, nullopt, with `shown` the value as the answer gives it. Never a fault.
  std::optional<std::int64_t> RawEnum(std::string_view key, std::string* shown) {
    const JsonValue* value = Find(key, false);
    if (value == nullptr) {
      *shown = "null";
      return std::nullopt;
    }
    *shown = value->text;
    std::int64_t n = 0;
    if (value->kind == JsonKind::kNumber && WholeNumber(value->text, &n)) return n;
    if (value->kind != JsonKind::kString && value->kind != JsonKind::kNumber) *shown = KindName(*value);
    return std::nullopt;
  }

  std::vector<std::string> TextList(std::string_view key) {
    std::vector<std::string> out;
    const JsonValue* value = Find(key, false);
    if (value == nullptr) return out;
    if (value->kind == JsonKind::kString) {
      out.push_back(value->text);
      return out;
    }
    if (value->kind != JsonKind::kArray) {
      Mismatch(key, *value, "[]string");
      return out;
    }
    for (const JsonValue& item : value->items) {
      if (item.kind == JsonKind::kNull) continue;
      if (item.kind != JsonKind::kString) {
        Mismatch(key, item, "string");
        return out;
      }
      out.push_back(item.text);
    }
    return out;
  }

  std::optional<Error> fault() && { return std::move(fault_); }

 private:
  // A whole number as written: 3.0, 3e0 and "3" are not.
  template <typename T>
  static bool WholeNumber(const std::string& text, T* out) {
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [end, ec] = std::from_chars(first, last, *out);
    return ec == std::errc() && end == last;
  }

  const JsonValue* Find(std::string_view key, bool required) {
    const JsonValue* value = FindMember(object_, key);
    if (value != nullptr && value->kind != JsonKind::kNull) return value;
    if (required) Add("missing field " + Name(key));
    return nullptr;
  }

  void Mismatch(std::string_view key, const JsonValue& value, std::string_view expected) {
    Add("cannot decode " + KindName(value) + " into field " + Name(key) + " of type " +
        std::string(expected));
  }

  std::string Name(std::string_view key) const {
    return std::string(type_) + "." + std::string(key);
  }

  void Add(std::string message) {
    if (!fault_) fault_ = Error{"json: " + std::move(message)};
  }

  const JsonValue& object_;
  std::string_view type_;
  std::optional<Error> fault_;
};

// Decodes each object of the answer with `decode`, which fills one record from its Fields.
template <typename Record>
Result<std::vector<Record>> DecodeList(std::string_view output, std::string_view type,
                                       const std::function<Record(Fields&)>& decode) {
  std::vector<Record> records;
  std::string_view text = output;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (TrimBlanks(text).empty()) return records;
  Result<JsonValue> parsed = ParseShellJson(output);
  if (!parsed.ok()) return parsed.error();
  const bool list = parsed->kind == JsonKind::kArray;
  const std::vector<JsonValue> single = list ? std::vector<JsonValue>{} : std::vector{*parsed};
  for (const JsonValue& element : list ? parsed->items : single) {
    if (element.kind == JsonKind::kNull) continue;
    if (element.kind != JsonKind::kObject) {
      return Error{"json: cannot decode " + KindName(element) + " into value of type " +
                   std::string(type)};
    }
    Fields fields(element, type);
    Record record = decode(fields);
    if (std::optional<Error> fault = std::move(fields).fault()) return *fault;
    records.push_back(std::move(record));
  }
  return records;
}

// The enums as MSFT_Disk's own numbers, not the Storage module's texts (disk_query.h).
constexpr std::string_view kDiskFields =
    " | Select-Object -Property Number,IsOffline,"
    "@{Name='OfflineReason';Expression={$_.CimInstanceProperties['OfflineReason'].Value}},"
    "IsReadOnly,"
    "@{Name='PartitionStyle';Expression={$_.CimInstanceProperties['PartitionStyle'].Value}},"
    "NumberOfPartitions";

// MbrType as MSFT_Partition's own number, as the disk's enums.
constexpr std::string_view kPartitionFields =
    "PartitionNumber,Type,GptType,"
    "@{Name='MbrType';Expression={$_.CimInstanceProperties['MbrType'].Value}},Size,AccessPaths";

// Q3: the mount and the disk it made, `switches` after the path.
std::string MountCommand(std::string_view path, std::string_view switches) {
  return "Mount-VHD " + PsParameter("-Path", path) + std::string(switches) +
         " -NoDriveLetter -PassThru | Get-Disk" + std::string(kDiskFields) + std::string(kToJson);
}

bool IsOneOf(std::string_view guid, std::string_view wanted) {
  if (guid.size() == wanted.size() + 2 && guid.front() == '{' && guid.back() == '}') {
    guid = guid.substr(1, guid.size() - 2);
  }
  return EqualsIgnoringAsciiCase(guid, wanted);
}

}  // namespace

// Through the machine object, as Q2: -VMName of Get-VMHardDiskDrive takes no wildcards, so the
// pattern that VmNameLiteral makes of "web[1]" could be looked up as it is written.
std::string DiskDriveCommand(std::string_view vm_name) {
  return "Get-VM -Name " + VmNameLiteral(vm_name) +
         " | Get-VMHardDiskDrive | Select-Object -Property "
         "Path,DiskNumber,ControllerType,ControllerNumber,ControllerLocation" +
         std::string(kToJson);
}

std::string VirtualDiskCommand(std::string_view vm_name) {
  return "Get-VM -Name " + VmNameLiteral(vm_name) +
         " | Select-Object -Property VMId | Get-VHD | Select-Object -Property "
         "Path,VhdType,ParentPath,Attached,DiskNumber" +
         std::string(kToJson);
}

std::string MountVhdCommand(std::string_view path) { return MountCommand(path, ""); }

std::string MountVhdReadOnlyCommand(std::string_view path) {
  return MountCommand(path, " -ReadOnly");
}

std::string DiskCommand(std::int64_t disk) {
  return "Get-Disk -Number " + Number(disk) + std::string(kDiskFields) + std::string(kToJson);
}

std::string SetDiskOnlineCommand(std::int64_t disk) {
  return "Set-Disk -Number " + Number(disk) + " -IsOffline $false";
}

std::string SetDiskOfflineCommand(std::int64_t disk) {
  return "Set-Disk -Number " + Number(disk) + " -IsOffline $true";
}

std::string SetDiskWritableCommand(std::int64_t disk) {
  return "Set-Disk -Number " + Number(disk) + " -IsReadOnly $false";
}

std::string PartitionCommand(std::int64_t disk) {
  return "Get-Partition -DiskNumber " + Number(disk) + " | Select-Object -Property " +
         std::string(kPartitionFields) + std::string(kToJson);
}

std::string AddAccessPathCommand(std::int64_t disk, std::int64_t partition,
                                 std::string_view folder) {
  return "Add-PartitionAccessPath -DiskNumber " + Number(disk) + " -PartitionNumber " +
         Number(partition) + " " + PsParameter("-AccessPath", folder);
}

std::string RemoveAccessPathCommand(std::int64_t disk, std::int64_t partition,
                                    std::string_view folder) {
  return "Remove-PartitionAccessPath -DiskNumber " + Number(disk) + " -PartitionNumber " +
         Number(partition) + " " + PsParameter("-AccessPath", folder);
}

std::string DismountVhdCommand(std::string_view path) {
  return "Dismount-VHD " + PsParameter("-Path", path);
}

namespace {

// The output's lines without their line ends.
std::vector<std::string_view> Lines(std::string_view output) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return lines;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool IsDiskLine(std::string_view line) { return StartsWith(line, "{\"Number\":"); }
bool IsPartitionLine(std::string_view line) {
  return StartsWith(line, "{\"DiskNumber\":") || StartsWith(line, "[{\"DiskNumber\":");
}
bool IsBatchLine(std::string_view line) { return line == "True" || line == "False"; }

// The disk number that a partitions line starts with.
std::optional<std::int64_t> LeadingDiskNumber(std::string_view line) {
  line.remove_prefix(line.front() == '[' ? 15 : 14);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
  if (ec != std::errc() || end == line.data()) return std::nullopt;
  return n;
}

}  // namespace

std::string OpenDisksCommand(const std::vector<std::string>& paths, bool read_only) {
  std::string text = "$ErrorActionPreference = 'Stop'";
  for (const std::string& path : paths) {
    text += "; $d = Mount-VHD " + PsParameter("-Path", path) + (read_only ? " -ReadOnly" : "") +
            " -NoDriveLetter -PassThru | Get-Disk; $d" + std::string(kDiskFields) +
            " | ConvertTo-Json -Compress; Get-Partition -DiskNumber $d.Number | Select-Object "
            "-Property DiskNumber," +
            std::string(kPartitionFields) + " | ConvertTo-Json -Compress";
  }
  return text;
}

std::string BatchCommand(const std::vector<std::string>& commands) {
  std::string text;
  for (const std::string& command : commands) {
    if (!text.empty()) text += "; ";
    text += command + "; $?";
  }
  return text;
}

Result<std::vector<OpenedDisk>> DecodeOpenedDisks(std::string_view output) {
  std::vector<OpenedDisk> disks;
  for (const std::string_view line : Lines(output)) {
    if (IsDiskLine(line)) {
      Result<MountedDisk> disk = DecodeMountedDisk(line);
      if (!disk.ok()) return disk.error();
      disks.push_back({*disk, std::nullopt});
    } else if (IsPartitionLine(line)) {
      // Only right after its disk: a disk whose partitions the text gave nothing for has none.
      const std::optional<std::int64_t> number = LeadingDiskNumber(line);
      if (disks.empty() || disks.back().partitions || number != disks.back().disk.Number) {
        return Error{"json: partitions of no disk mounted before them"};
      }
      disks.back().partitions = std::string(line);
    }
  }
  return disks;
}

std::optional<std::vector<bool>> DecodeBatch(std::string_view output, std::size_t count) {
  std::vector<bool> done;
  for (const std::string_view line : Lines(output)) {
    if (IsBatchLine(line)) done.push_back(line == "True");
  }
  if (done.size() != count) return std::nullopt;
  return done;
}

std::string WithoutAnswerLines(std::string_view output) {
  std::string text;
  for (const std::string_view line : Lines(output)) {
    if (IsDiskLine(line) || IsPartitionLine(line) || IsBatchLine(line)) continue;
    text += line;
    text += '\n';
  }
  return text;
}

// GPT types that only a Linux system uses: file system data, LVM, swap, RAID, LUKS, and the
// UAPI group's discoverable-partition types for x86-64 and AArch64 root and /home.
constexpr std::string_view kLinuxGptTypes[] = {
    "0fc63daf-8483-4772-8e79-3d69d8477de4", "e6d6d379-f507-44c2-a23c-238f2a3df928",
    "0657fd6d-a4ab-43c4-84e5-0933c84b4f4f", "a19d880f-05fc-4d3b-a006-743f0f84911e",
    "ca7d7ccb-63ed-4c53-861c-1742536059cc", "4f68bce3-e8cd-4db1-96e7-fbcaf984b709",
    "b921b045-1df0-41c3-af44-4c6f280d3fae", "933ac7e1-2eb4-4f13-b844-0e14e2aef915",
};

PartitionKind KindOf(const Partition& p) {
  if (IsOneOf(p.GptType, "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7")) return PartitionKind::kData;
  for (const std::string_view type : kLinuxGptTypes) {
    if (IsOneOf(p.GptType, type)) return PartitionKind::kLinux;
  }
  if (p.GptType.empty() && p.MbrType) {
    switch (*p.MbrType) {
      case 6:
      case 7:
      case 11:
      case 12:
        return PartitionKind::kData;
      case 0x82:  // swap
      case 0x83:  // file system
      case 0x8E:  // LVM
      case 0xFD:  // RAID, autodetected
        return PartitionKind::kLinux;
      default:
        break;
    }
  }
  return PartitionKind::kOther;
}

Result<std::vector<DiskDrive>> DecodeDiskDrives(std::string_view output) {
  return DecodeList<DiskDrive>(output, "DiskDrive", [](Fields& f) {
    DiskDrive d;
    d.Path = f.Text("Path").value_or("");
    d.DiskNumber = f.Int("DiskNumber");
    return d;
  });
}

Result<std::vector<VirtualDisk>> DecodeVirtualDisks(std::string_view output) {
  return DecodeList<VirtualDisk>(output, "VirtualDisk", [](Fields& f) {
    VirtualDisk d;
    d.Path = f.Text("Path", true).value_or("");
    d.VhdType = f.Int("VhdType").value_or(0);
    d.ParentPath = f.Text("ParentPath").value_or("");
    d.Attached = f.Bool("Attached", true).value_or(false);
    d.DiskNumber = f.Int("DiskNumber");
    return d;
  });
}

Result<MountedDisk> DecodeMountedDisk(std::string_view output) {
  Result<std::vector<MountedDisk>> disks =
      DecodeList<MountedDisk>(output, "MountedDisk", [](Fields& f) {
        MountedDisk d;
        d.Number = f.Int("Number", true).value_or(0);
        d.IsOffline = f.Bool("IsOffline").value_or(false);
        d.IsReadOnly = f.Bool("IsReadOnly").value_or(false);
        d.OfflineReason = f.RawEnum("OfflineReason", &d.OfflineReasonShown);
        d.PartitionStyle = f.RawEnum("PartitionStyle", &d.PartitionStyleShown);
        d.NumberOfPartitions = f.Int("NumberOfPartitions");
        return d;
      });
  if (!disks.ok()) return disks.error();
  if (disks->size() != 1) {
    return Error{"json: expected one disk, found " + std::to_string(disks->size())};
  }
  return disks->front();
}

Result<std::vector<Partition>> DecodePartitions(std::string_view output) {
  return DecodeList<Partition>(output, "Partition", [](Fields& f) {
    Partition p;
    p.PartitionNumber = f.Int("PartitionNumber", true).value_or(0);
    p.GptType = f.Text("GptType").value_or("");
    p.MbrType = f.RawEnum("MbrType", &p.MbrTypeShown);
    p.Size = f.UInt("Size").value_or(0);
    p.AccessPaths = f.TextList("AccessPaths");
    return p;
  });
}

}  // namespace tessivar::inventory

namespace tessivar::inventory {

std::string NewVhdCommand(std::string_view path, std::uint64_t size) {
  return "New-VHD " + PsParameter("-Path", path) + " -SizeBytes " + std::to_string(size) +
         " -Dynamic | Select-Object -Property Path,Size" + std::string(kToJson);
}

std::string ResizeVhdCommand(std::string_view path, std::uint64_t size) {
  return "Resize-VHD " + PsParameter("-Path", path) + " -SizeBytes " + std::to_string(size);
}

std::string InitializeGptCommand(std::int64_t disk) {
  return "Initialize-Disk -Number " + Number(disk) + " -PartitionStyle GPT";
}

std::string NewDataPartitionCommand(std::int64_t disk) {
  return "New-Partition -DiskNumber " + Number(disk) +
         " -UseMaximumSize -GptType '{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}'"
         " | Select-Object -Property PartitionNumber,Type,GptType,MbrType,Size,AccessPaths" +
         std::string(kToJson);
}

std::string RemovePartitionCommand(std::int64_t disk, std::int64_t partition) {
  return "Remove-Partition -DiskNumber " + Number(disk) + " -PartitionNumber " + Number(partition) +
         " -Confirm:$false";
}

// Without -Confirm:$false, Format-Volume asks, which -NonInteractive turns into a failure.
std::string FormatDeliveryCommand(std::int64_t disk, std::int64_t partition) {
  return "Get-Partition -DiskNumber " + Number(disk) + " -PartitionNumber " + Number(partition) +
         " | Format-Volume -FileSystem FAT32 -NewFileSystemLabel " + std::string(kDeliveryLabel) +
         " -Confirm:$false | Select-Object -Property FileSystem,FileSystemLabel,Size" +
         std::string(kToJson);
}

std::string AddHardDiskDriveCommand(std::string_view vm_name, std::string_view path) {
  return "Add-VMHardDiskDrive -VMName " + VmNameLiteral(vm_name) + " " + PsParameter("-Path", path);
}

std::string FirmwareCommand(std::string_view vm_name) {
  return "Get-VMFirmware -VMName " + VmNameLiteral(vm_name) +
         " | Select-Object -Property SecureBoot" + std::string(kToJson);
}

std::string HostFilesCommand(std::string_view folder) {
  return "Get-ChildItem " + PsParameter("-LiteralPath", folder) +
         " -File | Select-Object -Property Name,Length,FullName" + std::string(kToJson);
}

Result<std::vector<HostFile>> DecodeHostFiles(std::string_view output) {
  return DecodeList<HostFile>(output, "HostFile", [](Fields& f) {
    HostFile file;
    file.Name = f.Text("Name", true).value_or("");
    file.FullName = f.Text("FullName", true).value_or("");
    file.Length = f.UInt("Length").value_or(0);
    return file;
  });
}

Result<std::optional<bool>> DecodeSecureBoot(std::string_view output) {
  std::optional<bool> on;
  Result<std::vector<int>> read = DecodeList<int>(output, "VMFirmware", [&on](Fields& f) {
    const std::optional<std::int64_t> value = f.Int("SecureBoot");
    if (value == 0) on = true;
    if (value == 1) on = false;
    return 0;
  });
  if (!read.ok()) return read.error();
  return on;
}

}  // namespace tessivar::inventory
