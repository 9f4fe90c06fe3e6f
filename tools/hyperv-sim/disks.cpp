// The disk cmdlets: what each one reads from and writes to the host file's `vhds`, and what it
// asks of the disk agent.
#include "disks.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <set>

#include "disk_access.h"
#include "text.h"

namespace hvsim {

namespace {

constexpr const char* kGetVhd = "Microsoft.Vhd.PowerShell.Cmdlets.GetVHD";
constexpr const char* kMountVhd = "Microsoft.Vhd.PowerShell.Cmdlets.MountVhd";
constexpr const char* kDismountVhd = "Microsoft.Vhd.PowerShell.Cmdlets.DismountVhd";
constexpr const char* kBasicType = "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}";
constexpr const char* kPartitionClass = "ROOT/Microsoft/Windows/Storage/MSFT_Partition";
constexpr const char* kDiskClass = "ROOT/Microsoft/Windows/Storage/MSFT_Disk";

// The Windows path as compared: either slash, no \\?\ prefix, no trailing backslash (but "C:\").
std::u16string NormPath(const std::string& path) {
  std::u16string p = ToUtf16(path);
  std::replace(p.begin(), p.end(), u'/', u'\\');
  if (p.rfind(u"\\\\?\\", 0) == 0 || p.rfind(u"\\??\\", 0) == 0) p.erase(0, 4);
  while (p.size() > 3 && p.back() == u'\\') p.pop_back();
  return p;
}

bool SamePath(const std::string& a, const std::string& b) {
  return EqualsIgnoreCase(NormPath(a), NormPath(b));
}

std::string Text(const Json* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : ""; }

bool Flag(const Json& entry, const char* key) {
  const Json* v = Host::Find(entry, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

Json Member(const Json& entry, const char* key, Json fallback = nullptr) {
  const Json* v = Host::Find(entry, key);
  return v != nullptr ? *v : fallback;
}

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string Quoted(const std::u16string& s) { return ToUtf8(s); }

std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// ---- what the Storage module's type data shows ----
//
// MSFT_Disk's properties are numbers (Microsoft's MSFT_Disk reference: UInt16 PartitionStyle,
// OfflineReason, HealthStatus, BusType, OperationalStatus[]). Windows PowerShell's Storage module
// adds script properties of the same names (Storage.types.ps1xml: `switch
// ($this.psBase.CimInstanceProperties["PartitionStyle"].Value) { 0 {"RAW"} 1 {"MBR"} 2 {"GPT"} }`,
// as an administrator measured it), so `$_.PartitionStyle` and Select-Object give the text, and
// only `$_.CimInstanceProperties['PartitionStyle'].Value` the number. Windows Admin Center's own
// scripts remove the module first "to prevent it from automatically localizing": on a host of
// another language the texts are not these. The host file's `hostProfile` picks the texts:
// "en-US" (default) or "zh-CN". The Chinese texts are not taken from a Chinese host; they stand
// for any text that is not the English name (Disk Management's wording where it has one).
struct StorageTexts {
  const char* partition_style[3];  // RAW, MBR, GPT
  const char* offline_reason[8];   // VDS_DISK_OFFLINE_REASON 0..7; 0 (none) shows nothing
  const char* online;
  const char* offline;
  const char* healthy;
  const char* file_backed;
};

constexpr StorageTexts kEnglish{
    {"RAW", "MBR", "GPT"},
    {nullptr, "Policy", "Redundant Path", "Snapshot", "Collision", "Resource Exhaustion",
     "Critical Write Failures", "Data Integrity Scan Required"},
    "Online",
    "Offline",
    "Healthy",
    "File Backed Virtual"};

constexpr StorageTexts kChinese{
    {"原始", "主启动记录(MBR)", "GUID 分区表(GPT)"},
    {nullptr, "策略", "冗余路径", "快照", "冲突", "资源耗尽", "关键写入失败", "需要数据完整性扫描"},
    "联机",
    "脱机",
    "正常",
    "文件支持的虚拟"};

const StorageTexts& TextsOf(const Host& host) {
  return host.Setting("hostProfile", "en-US") == "zh-CN" ? kChinese : kEnglish;
}

// MSFT_Disk's OperationalStatus values for a disk (a posted Get-Disk of a Windows Server host,
// through Invoke-Command, so without the type data: {53264} online, {53267} offline).
constexpr std::uint64_t kStatusOnline = 0xD010;
constexpr std::uint64_t kStatusOffline = 0xD013;

class DiskRunner {
 public:
  DiskRunner(const BoundCommand& c, Host& host, std::vector<ErrorRecord>* errors)
      : c_(c), host_(host), errors_(errors) {}

  std::vector<PsItem> Run(const std::vector<PsItem>* input) {
    const std::string name = c_.cmdlet->name;
    if (name == "Get-VHD") return GetVhd(input);
    if (name == "Mount-VHD") return MountVhd();
    if (name == "Dismount-VHD") return DismountVhd();
    if (name == "Get-Disk") return GetDisk(input);
    if (name == "Set-Disk") return SetDisk();
    if (name == "Get-Partition") return GetPartition();
    if (name == "Add-PartitionAccessPath") return AccessPath(true);
    if (name == "Remove-PartitionAccessPath") return AccessPath(false);
    if (name == "New-VHD") return NewVhd();
    if (name == "Resize-VHD") return ResizeVhd();
    if (name == "Initialize-Disk") return InitializeDisk();
    if (name == "New-Partition") return NewPartition();
    if (name == "Format-Volume") return FormatVolume(input);
    if (name == "Remove-Partition") return RemovePartition();
    return {};
  }

 private:
  // ---- errors ----

  void Error(std::string id, std::string message, std::string category, std::string reason,
             std::string target_name = "", std::string target_type = "") {
    errors_->push_back(CmdletError(c_, std::move(id), std::move(message), std::move(category),
                                   std::move(reason), std::move(target_name),
                                   std::move(target_type)));
  }

  void VhdError(const char* id, const std::string& summary, const std::string& detail,
                const char* category, const std::string& path) {
    Error(id, summary + "\n" + detail, category, "VirtualizationException", path, "String");
  }

  // The Storage module's cmdlets are CIM-based functions: their errors name the function.
  void StorageError(const std::string& code, const std::string& message, const char* cls,
                    const char* category = "InvalidArgument") {
    Error("StorageWMI " + code, message, category, "CimException", "StorageWMI", cls);
  }

  void NotFound(const char* cls, const std::vector<std::pair<std::string, std::uint64_t>>& keys) {
    if (keys.size() == 1) {
      Error("CmdletizationQuery_NotFound_" + keys[0].first,
            std::string("No ") + cls + " objects found with property '" + keys[0].first +
                "' equal to '" + std::to_string(keys[0].second) +
                "'.  Verify the value of the property and retry.",
            "ObjectNotFound", "CimJobException", std::to_string(keys[0].second), "UInt32");
      return;
    }
    std::string where;
    for (const auto& [k, v] : keys) {
      if (!where.empty()) where += " AND ";
      where += "((" + k + " = " + std::to_string(v) + "))";
    }
    Error("CmdletizationQuery_NotFound",
          std::string("No matching ") + cls +
              " objects found by CIM query for instances of the ROOT/Microsoft/Windows/Storage/" +
              cls + " class on the  CIM server: SELECT * FROM " + cls + "  WHERE " + where +
              ". Verify query parameters and retry.",
          "ObjectNotFound", "CimJobException", cls, "String");
  }

  void AgentUnavailable(const AgentAnswer& a) {
    Error("HyperVSimDiskAgent", "The simulated shell cannot reach the disk agent: " + a.message,
          "ResourceUnavailable", "HyperVSimException");
  }

  // ---- parameters ----

  std::vector<std::string> Strings(const char* name) const {
    std::vector<std::string> out;
    if (const BoundParam* p = c_.Get(name)) {
      if (p->value.is_array()) {
        for (const Json& v : p->value) out.push_back(v.get<std::string>());
      } else if (p->value.is_string()) {
        out.push_back(p->value.get<std::string>());
      }
    }
    return out;
  }

  std::vector<std::uint64_t> Numbers(const char* name) const {
    std::vector<std::uint64_t> out;
    if (const BoundParam* p = c_.Get(name)) {
      if (p->value.is_array()) {
        for (const Json& v : p->value) out.push_back(v.get<std::uint64_t>());
      } else if (p->value.is_number()) {
        out.push_back(p->value.get<std::uint64_t>());
      }
    }
    return out;
  }

  bool Switch(const char* name) const {
    const BoundParam* p = c_.Get(name);
    return p != nullptr && p->value.is_boolean() && p->value.get<bool>();
  }

  // ---- the host's disks ----

  // The `vhds` entry of the file, created (a Dynamic disk without parent) when it has none.
  Json& Entry(const std::string& path) {
    for (Json& v : host_.Vhds()) {
      if (SamePath(Text(Host::Find(v, "Path")), path)) return v;
    }
    Json e = Json::object();
    e["Path"] = path;
    e["VhdType"] = 3;
    e["ParentPath"] = nullptr;
    e["Attached"] = false;
    e["DiskNumber"] = nullptr;
    host_.Vhds().push_back(std::move(e));
    return host_.Vhds().back();
  }

  Json* AttachedDisk(std::uint64_t number) {
    for (Json& v : host_.Vhds()) {
      const Json* n = Host::Find(v, "DiskNumber");
      if (Flag(v, "Attached") && n != nullptr && n->is_number_unsigned() &&
          n->get<std::uint64_t>() == number) {
        return &v;
      }
    }
    return nullptr;
  }

  std::uint64_t NextDiskNumber() {
    std::set<std::uint64_t> used;
    auto note = [&](const Json& entry) {
      const Json* n = Host::Find(entry, "DiskNumber");
      if (n != nullptr && n->is_number_unsigned()) used.insert(n->get<std::uint64_t>());
    };
    for (const Json& v : host_.Vhds()) {
      if (Flag(v, "Attached")) note(v);
    }
    for (Json& m : host_.Machines()) {
      for (const Json& d : Host::HardDrives(m)) note(d);
    }
    std::uint64_t n = 1;
    while (used.count(n) != 0) ++n;
    return n;
  }

  static Json& Partitions(Json& entry) {
    Json* list = Host::Find(entry, "Partitions");
    if (list == nullptr || !list->is_array()) {
      Host::Set(entry, "Partitions", Json::array());
      list = Host::Find(entry, "Partitions");
    }
    return *list;
  }

  static Json& AccessPaths(Json& partition) {
    Json* list = Host::Find(partition, "AccessPaths");
    if (list == nullptr || !list->is_array()) {
      Host::Set(partition, "AccessPaths", Json::array());
      list = Host::Find(partition, "AccessPaths");
    }
    return *list;
  }

  // ---- objects ----

  PsObject VhdObject(const Json& entry, const FileFacts& facts) {
    const std::string path = Text(Host::Find(entry, "Path"));
    std::string ext = Lower(path.substr(path.find_last_of('.') == std::string::npos
                                            ? path.size()
                                            : path.find_last_of('.')));
    const int format = ext == ".vhd" || ext == ".avhd" ? 2 : ext == ".vhds" ? 4 : 3;
    const Json type_value = Member(entry, "VhdType", 3);
    const std::int64_t type = type_value.is_number_integer() ? type_value.get<std::int64_t>() : 0;
    const bool attached = Flag(entry, "Attached");
    const Json number = attached ? Member(entry, "DiskNumber") : Json(nullptr);
    PsObject o;
    auto add = [&](const char* k, Json v, std::string display = "") {
      o.properties.push_back({k, std::move(v), std::move(display)});
    };
    add("ComputerName", host_.ComputerName());
    add("Path", path);
    add("VhdFormat", format, format == 2 ? "VHD" : format == 4 ? "VHDSet" : "VHDX");
    add("VhdType", type_value,
        type == 2 ? "Fixed" : type == 3 ? "Dynamic" : type == 4 ? "Differencing" : "");
    add("FileSize", facts.size);
    add("Size", Member(entry, "Size", facts.size));
    add("MinimumSize", nullptr);
    add("LogicalSectorSize", 512);
    add("PhysicalSectorSize", 4096);
    add("BlockSize", type == 2 ? 0 : 33554432);
    add("ParentPath", Member(entry, "ParentPath", ""));
    add("DiskIdentifier", Host::StableGuid("disk:" + ToUtf8(NormPath(path))));
    add("FragmentationPercentage", 0);
    add("Alignment", 1);
    add("Attached", attached);
    add("DiskNumber", number);
    add("IsPMEMCompatible", false);
    add("AddressAbstractionType", 0, "None");
    add("Number", number);
    return o;
  }

  PsObject DiskObject(const Json& entry) {
    const std::string path = Text(Host::Find(entry, "Path"));
    const Json number = Member(entry, "DiskNumber");
    const bool offline = Flag(entry, "Offline");
    const Json style = Member(entry, "PartitionStyle", 0);
    const std::int64_t s = style.is_number_integer() ? style.get<std::int64_t>() : 0;
    const Json* parts = Host::Find(entry, "Partitions");
    const std::string id = Lower(Host::StableGuid("disk:" + ToUtf8(NormPath(path))));
    const StorageTexts& texts = TextsOf(host_);
    PsObject o;
    auto add = [&](const char* k, Json v, std::string display = "") {
      o.properties.push_back({k, v, std::move(display)});
      o.cim.emplace_back(k, std::move(v));
    };
    // A property the type data shows as text: the text here, the number in the CIM instance.
    auto shown = [&](const char* k, Json raw, const char* text) {
      o.properties.push_back({k, text != nullptr ? Json(text) : Json(nullptr), ""});
      o.cim.emplace_back(k, std::move(raw));
    };
    add("UniqueId", "6002248" + id);
    add("Number", number);
    add("Path", "\\\\?\\scsi#disk&ven_msft&prod_virtual_disk#2&1f4adffe&0&" + id +
                    "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
    add("FriendlyName", "Msft Virtual Disk");
    add("SerialNumber", "");
    add("Location", path);
    shown("BusType", 15, texts.file_backed);
    const std::int64_t style_index = s == 1 || s == 2 ? s : 0;
    shown("PartitionStyle", s, texts.partition_style[style_index]);
    add("Size", Member(entry, "Size", StatFile(path).size));
    add("AllocatedSize", Member(entry, "Size", StatFile(path).size));
    add("LogicalSectorSize", 512);
    add("PhysicalSectorSize", 4096);
    add("NumberOfPartitions", parts != nullptr && parts->is_array() ? parts->size() : 0);
    add("Guid", s == 2 ? Json("{" + Lower(Text(Host::Find(entry, "DiskId"))) + "}") : Json(nullptr));
    add("IsOffline", offline);
    // OfflineReason: VDS_DISK_OFFLINE_REASON's values (1 Policy ... 4 Collision); 0 while online
    // (the posted Get-Disk above). The host file's entry may give it, else an offline disk is so
    // by policy.
    const Json given = Member(entry, "OfflineReason", 1);
    const Json reason = !offline ? Json(0) : given.is_null() ? Json(1) : given;
    const std::int64_t r = reason.is_number_integer() ? reason.get<std::int64_t>() : -1;
    shown("OfflineReason", reason, r >= 0 && r < 8 ? texts.offline_reason[r] : nullptr);
    // A disk mounted read-only is read-only (Get-Disk after Mount-VHD -ReadOnly).
    add("IsReadOnly", Flag(entry, "ReadOnlyDisk") || Flag(entry, "ReadOnlyMount"));
    add("IsSystem", false);
    add("IsBoot", false);
    shown("HealthStatus", 0, texts.healthy);
    shown("OperationalStatus", Json::array({offline ? kStatusOffline : kStatusOnline}),
          offline ? texts.offline : texts.online);
    return o;
  }

  static std::string TypeName(const Json& partition) {
    const std::string gpt = Lower(Text(Host::Find(partition, "GptType")));
    if (!gpt.empty()) {
      if (gpt == kBasicType) return "Basic";
      if (gpt == "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}") return "System";
      if (gpt == "{e3c9e316-0b5c-4db8-817d-f92df00215ae}") return "Reserved";
      if (gpt == "{de94bba4-06d1-4d40-a16a-bfd50179d6ac}") return "Recovery";
      return "Unknown";
    }
    const Json mbr = Member(partition, "MbrType");
    switch (mbr.is_number_integer() ? mbr.get<int>() : -1) {
      case 1:
        return "FAT12";
      case 4:
      case 6:
        return "FAT16";
      case 7:
        return "IFS";
      case 11:
        return "FAT32";
      case 12:
        return "FAT32 XINT13";
      default:
        return "Unknown";
    }
  }

  PsObject PartitionObject(const Json& entry, const Json& partition) {
    const std::string path = Text(Host::Find(entry, "Path"));
    const Json number = Member(partition, "PartitionNumber");
    const std::string id = Lower(Host::StableGuid("disk:" + ToUtf8(NormPath(path))));
    Json paths = Json::array();
    if (const Json* given = Host::Find(partition, "AccessPaths"); given != nullptr &&
                                                                     given->is_array()) {
      for (const Json& p : *given) paths.push_back(p);
    }
    if (!Text(Host::Find(partition, "FileSystem")).empty()) {
      paths.push_back("\\\\?\\Volume{" +
                      Lower(Host::StableGuid("volume:" + ToUtf8(NormPath(path)) + ":" +
                                             number.dump())) +
                      "}\\");
    }
    const bool offline = Flag(entry, "Offline");
    PsObject o;
    // An MSFT_Partition instance: its values in CimInstanceProperties too (MbrType UInt16).
    auto add = [&](const char* k, Json v, std::string display = "") {
      o.properties.push_back({k, v, std::move(display)});
      o.cim.emplace_back(k, std::move(v));
    };
    add("UniqueId", "{00000000-0000-0000-0000-" + id.substr(24) + "}6002248" + id);
    add("AccessPaths", paths.empty() ? Json(nullptr) : paths);
    add("DiskId", "\\\\?\\scsi#disk&ven_msft&prod_virtual_disk#2&1f4adffe&0&" + id +
                      "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
    add("DiskNumber", Member(entry, "DiskNumber"));
    add("DriveLetter", std::string(1, '\0'), "");
    add("GptType", Member(partition, "GptType"));
    add("Guid", Member(partition, "Guid"));
    add("IsActive", Flag(partition, "IsActive"));
    add("IsBoot", false);
    add("IsDAX", false);
    add("IsHidden", TypeName(partition) == "Reserved");
    add("IsOffline", offline);
    add("IsReadOnly", Flag(entry, "ReadOnlyDisk") || Flag(entry, "ReadOnlyMount"));
    add("IsShadowCopy", false);
    add("IsSystem", false);
    add("MbrType", Member(partition, "MbrType"));
    add("NoDefaultDriveLetter", TypeName(partition) != "Basic");
    add("Offset", Member(partition, "Offset"));
    add("OperationalStatus", offline ? "Offline" : "Online");
    add("PartitionNumber", number);
    add("Size", Member(partition, "Size"));
    add("TransitionState", 1);
    add("Type", TypeName(partition));
    return o;
  }

  // ---- Hyper-V's disk cmdlets ----

  // The file must exist and not be a folder; otherwise an error of the cmdlet's own wording.
  bool FileThere(const std::string& path, FileFacts* facts) {
    *facts = StatFile(path);
    if (facts->exists && !facts->directory) return true;
    const std::string name = c_.cmdlet->name;
    if (name == "Get-VHD") {
      VhdError("ObjectNotFound", "Getting the mounted storage instance for the path '" + path +
                                     "' failed.",
               "The system cannot find the file specified.", "ObjectNotFound", path);
    } else if (name == "Mount-VHD") {
      VhdError("ObjectNotFound", kMountFailed,
               MountDetail(path, "The system cannot find the file specified.", 0x80070002),
               "ObjectNotFound", path);
    } else {
      VhdError("ObjectNotFound", "Failed to dismount the disk.",
               "The system failed to dismount '" + path +
                   "'. Error Code: The system cannot find the file specified.",
               "ObjectNotFound", path);
    }
    return false;
  }

  // Mount-VHD's failure as a Windows host words it: the summary, then the path, the system's
  // message and its HRESULT ("The system failed to mount 'P': Access is denied. (0x80070005).").
  static constexpr const char* kMountFailed = "Failed to mount the virtual disk.";
  static std::string MountDetail(const std::string& path, const std::string& message,
                                 std::uint32_t hresult) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", hresult);
    return "The system failed to mount '" + path + "': " + message + " (" + code + ").";
  }

  std::vector<PsItem> GetVhd(const std::vector<PsItem>* input) {
    std::vector<std::string> paths = Strings("Path");
    std::vector<std::string> ids = Strings("VMId");
    if (input != nullptr) {
      for (const PsItem& item : *input) {
        if (item.is_string) continue;
        for (const PsProperty& p : item.object.properties) {
          if (EqualsIgnoreCase(p.name, "VMId") && p.value.is_string()) {
            ids.push_back(p.value.get<std::string>());
          }
        }
      }
    } else if (paths.empty() && ids.empty() && c_.Get("DiskNumber") == nullptr) {
      Error("MissingMandatoryParameter",
            "Cannot process command because of one or more missing mandatory parameters: Path.",
            "InvalidArgument", "ParameterBindingException");
      return {};
    }
    for (const std::string& id : ids) {
      for (Json& m : host_.Machines()) {
        if (Lower(Host::MachineId(m)) != Lower(id)) continue;
        for (const Json& d : Host::HardDrives(m)) {
          const Json* n = Host::Find(d, "DiskNumber");
          const std::string p = Text(Host::Find(d, "Path"));
          if ((n == nullptr || n->is_null()) && !p.empty()) paths.push_back(p);
        }
      }
    }
    std::vector<PsItem> out;
    for (const std::string& path : paths) {
      FileFacts facts;
      if (!FileThere(path, &facts)) continue;
      out.push_back(PsItem::Object(VhdObject(Entry(path), facts)));
    }
    for (std::uint64_t n : Numbers("DiskNumber")) {
      if (Json* e = AttachedDisk(n)) {
        out.push_back(PsItem::Object(VhdObject(*e, StatFile(Text(Host::Find(*e, "Path"))))));
      } else {
        VhdError("InvalidArgument", "Getting the virtual disk of disk " + std::to_string(n) +
                                        " failed.",
                 "The disk is not a virtual hard disk.", "InvalidArgument", std::to_string(n));
      }
    }
    return out;
  }

  // The partition table as the agent read it, into the attached disk's entry; the access paths
  // of partitions that are still there are kept.
  void KeepTable(Json& entry, const Json& table) {
    Json parts = Json::array();
    for (const Json& p : table["partitions"]) {
      Json q = Json::object();
      q["PartitionNumber"] = p["number"];
      q["Offset"] = p["offset"];
      q["Size"] = p["size"];
      q["GptType"] = p["gptType"].is_string() ? Json("{" + p["gptType"].get<std::string>() + "}")
                                              : Json(nullptr);
      q["MbrType"] = p["mbrType"];
      q["Guid"] = p["guid"].is_string() ? Json("{" + p["guid"].get<std::string>() + "}")
                                        : Json(nullptr);
      q["IsActive"] = p.value("active", false);
      q["FileSystem"] = p["fileSystem"];
      q["AccessPaths"] = Json::array();
      for (Json& old : Partitions(entry)) {
        const Json* n = Host::Find(old, "PartitionNumber");
        const Json* o = Host::Find(old, "Offset");
        if (n != nullptr && *n == p["number"] && o != nullptr && *o == p["offset"]) {
          q["AccessPaths"] = AccessPaths(old);
        }
      }
      parts.push_back(std::move(q));
    }
    const std::string style = table.value("style", "RAW");
    Host::Set(entry, "PartitionStyle", style == "GPT" ? 2 : style == "MBR" ? 1 : 0);
    Host::Set(entry, "DiskId", table["diskId"]);
    Host::Set(entry, "Partitions", std::move(parts));
    host_.MarkChanged();
  }

  std::vector<PsItem> MountVhd() {
    std::vector<PsItem> out;
    const bool read_only = Switch("ReadOnly");
    for (const std::string& path : Strings("Path")) {
      FileFacts facts;
      if (!FileThere(path, &facts)) continue;
      Json& entry = Entry(path);
      if (Flag(entry, "Attached") || HeldByMachine(path)) {
        VhdError("ObjectInUse", kMountFailed,
                 MountDetail(path,
                             "The process cannot access the file because it is being used by "
                             "another process.",
                             0x80070020),
                 "ResourceBusy", path);
        continue;
      }
      if (const std::optional<std::string> parent = MissingParent(entry)) {
        VhdError("ObjectNotFound", kMountFailed, MountDetail(path, kParentNotFound, 0xC03A000D),
                 "ObjectNotFound", path);
        continue;
      }
      const AgentAnswer table = CallAgent({{"op", "partitions"}, {"image", path}});
      if (!table.ok) {
        if (table.kind == "no_agent") {
          AgentUnavailable(table);
        } else {
          VhdError("InvalidOperation", kMountFailed, MountDetail(path, table.message, 0x8007000D),
                   "InvalidOperation", path);
        }
        continue;
      }
      if (!read_only && table.result.value("readOnlyFile", false)) {
        VhdError("AccessDenied", kMountFailed, MountDetail(path, "Access is denied.", 0x80070005),
                 "PermissionDenied", path);
        continue;
      }
      Host::Set(entry, "Attached", true);
      Host::Set(entry, "DiskNumber", NextDiskNumber());
      Host::Set(entry, "ReadOnlyMount", read_only);
      KeepTable(entry, table.result);
      if (Host::Find(entry, "Offline") == nullptr) {
        // A disk the host has not seen before, under the SAN policy OfflineAll, arrives offline
        // (reason 1, Policy) and read-only, as a posted Get-Disk of such a disk shows it;
        // OfflineShared (Windows Server's default) and OnlineAll leave a virtual disk online.
        const bool policy = host_.Setting("sanPolicy", "OnlineAll") == "OfflineAll";
        Host::Set(entry, "Offline", policy);
        if (policy) {
          Host::Set(entry, "OfflineReason", 1);
          Host::Set(entry, "ReadOnlyDisk", true);
        }
      }
      // A disk whose identifier another attached disk has (a copy of it): Windows keeps it
      // offline, OfflineReason 4 (Collision).
      if (Collides(entry)) {
        Host::Set(entry, "Offline", true);
        Host::Set(entry, "OfflineReason", 4);
      }
      if (Host::Find(entry, "ReadOnlyDisk") == nullptr) Host::Set(entry, "ReadOnlyDisk", false);
      host_.MarkChanged();
      if (Switch("PassThru")) out.push_back(PsItem::Object(VhdObject(entry, facts)));
    }
    return out;
  }

  // Windows' text for ERROR_VHD_PARENT_VHD_NOT_FOUND (winerror.h, 0xC03A000D): a differencing
  // disk opens only with its whole chain of parents where the disk's header names them.
  static constexpr const char* kParentNotFound =
      "The chain of virtual hard disks is broken. The system cannot locate the parent virtual "
      "hard disk for the differencing disk.";

  // The first parent of a differencing disk's chain that is not there (moved or deleted).
  std::optional<std::string> MissingParent(const Json& entry) {
    const Json* at = &entry;
    for (int depth = 0; depth < 64; ++depth) {
      const Json type = Member(*at, "VhdType", 3);
      const std::string parent = Text(Host::Find(*at, "ParentPath"));
      if (type != Json(4) || parent.empty()) return std::nullopt;
      const FileFacts facts = StatFile(parent);
      if (!facts.exists || facts.directory) return parent;
      at = nullptr;
      for (const Json& v : host_.Vhds()) {
        if (SamePath(Text(Host::Find(v, "Path")), parent)) at = &v;
      }
      if (at == nullptr) return std::nullopt;  // no entry: a disk without parent
    }
    return std::nullopt;
  }

  // A running machine's worker process holds its disk files open: a mount fails with "being
  // used by another process" (0x80070020), as for a disk attached already. Off and Saved
  // machines hold nothing.
  bool HeldByMachine(const std::string& path) {
    for (Json& m : host_.Machines()) {
      const std::int64_t state = Host::MachineState(m);
      if (state == 3 || state == 6 || state < 0) continue;
      for (const Json& d : Host::HardDrives(m)) {
        if (SamePath(Text(Host::Find(d, "Path")), path)) return true;
      }
    }
    return false;
  }

  // Unmounts every access path of the disk through the agent; false (with an error written)
  // when the agent refused for another reason than that it had nothing there.
  bool DropAccessPaths(Json& entry) {
    for (Json& part : Partitions(entry)) {
      Json& paths = AccessPaths(part);
      while (!paths.empty()) {
        const std::string folder = Text(&paths.back());
        const AgentAnswer a = CallAgent({{"op", "unmount"}, {"folder", folder}});
        if (!a.ok && a.kind != "not_mounted") {
          if (a.kind == "no_agent") {
            AgentUnavailable(a);
          } else {
            VhdError("InvalidOperation", "Failed to dismount the disk.",
                     "The system failed to dismount '" + folder + "'. Error Code: " + a.message,
                     "InvalidOperation", folder);
          }
          return false;
        }
        paths.erase(paths.size() - 1);
        host_.MarkChanged();
      }
    }
    return true;
  }

  bool Collides(const Json& entry) {
    const std::string id = Lower(Text(Host::Find(entry, "DiskId")));
    if (id.empty()) return false;
    for (const Json& v : host_.Vhds()) {
      if (&v != &entry && Flag(v, "Attached") && Lower(Text(Host::Find(v, "DiskId"))) == id) {
        return true;
      }
    }
    return false;
  }

  void Detach(Json& entry) {
    if (!DropAccessPaths(entry)) return;
    // The collision goes with the disk: the next mount decides afresh.
    if (const Json* r = Host::Find(entry, "OfflineReason"); r != nullptr && *r == Json(4)) {
      Host::Set(entry, "Offline", false);
      Host::Set(entry, "OfflineReason", nullptr);
    }
    Host::Set(entry, "Attached", false);
    Host::Set(entry, "DiskNumber", nullptr);
    Host::Set(entry, "Partitions", Json::array());
    Host::Set(entry, "ReadOnlyMount", false);
    host_.MarkChanged();
  }

  std::vector<PsItem> DismountVhd() {
    for (const std::string& path : Strings("Path")) {
      FileFacts facts;
      if (!FileThere(path, &facts)) continue;
      Json& entry = Entry(path);
      if (!Flag(entry, "Attached")) {
        VhdError("InvalidState", "Failed to dismount the disk.",
                 "The system failed to dismount '" + path +
                     "'. Error Code: The virtual disk is not attached.",
                 "InvalidOperation", path);
        continue;
      }
      Detach(entry);
    }
    for (std::uint64_t n : Numbers("DiskNumber")) {
      if (Json* e = AttachedDisk(n)) {
        Detach(*e);
      } else {
        VhdError("InvalidArgument", "Failed to dismount the disk.",
                 "The disk " + std::to_string(n) + " is not an attached virtual hard disk.",
                 "InvalidArgument", std::to_string(n));
      }
    }
    return {};
  }

  // ---- the Storage module's cmdlets ----

  std::vector<PsItem> GetDisk(const std::vector<PsItem>* input) {
    std::vector<std::uint64_t> numbers = Numbers("Number");
    bool all = input == nullptr && c_.Get("Number") == nullptr;
    if (input != nullptr) {
      // -Number binds by property name from a virtual disk's Number.
      for (const PsItem& item : *input) {
        if (item.is_string) continue;
        for (const PsProperty& p : item.object.properties) {
          if (EqualsIgnoreCase(p.name, "Number") && p.value.is_number_unsigned()) {
            numbers.push_back(p.value.get<std::uint64_t>());
          }
        }
      }
    }
    std::vector<PsItem> out;
    if (all) {
      for (Json& v : host_.Vhds()) {
        if (Flag(v, "Attached")) out.push_back(PsItem::Object(DiskObject(v)));
      }
      return out;
    }
    for (std::uint64_t n : numbers) {
      if (Json* e = AttachedDisk(n)) {
        out.push_back(PsItem::Object(DiskObject(*e)));
      } else {
        NotFound("MSFT_Disk", {{"Number", n}});
      }
    }
    return out;
  }

  std::vector<PsItem> SetDisk() {
    // -IsOffline and -IsReadOnly are in separate parameter sets of Set-Disk (Microsoft's
    // reference): both in one call binds neither.
    if (c_.Get("IsOffline") != nullptr && c_.Get("IsReadOnly") != nullptr) {
      Error("AmbiguousParameterSet",
            "Parameter set cannot be resolved using the specified named parameters.",
            "InvalidArgument", "ParameterBindingException");
      return {};
    }
    const std::vector<std::uint64_t> numbers = Numbers("Number");
    for (std::uint64_t n : numbers) {
      Json* e = AttachedDisk(n);
      if (e == nullptr) {
        NotFound("MSFT_Disk", {{"Number", n}});
        continue;
      }
      if (const BoundParam* p = c_.Get("IsOffline")) {
        // An offline disk's volumes are gone: their access paths with them.
        if (p->value.get<bool>() && !DropAccessPaths(*e)) continue;
        Host::Set(*e, "Offline", p->value);
      }
      if (const BoundParam* p = c_.Get("IsReadOnly")) Host::Set(*e, "ReadOnlyDisk", p->value);
      host_.MarkChanged();
    }
    return {};
  }

  // The partitions the -DiskNumber/-PartitionNumber values select, with an error for each
  // query that found none.
  std::vector<std::pair<Json*, Json*>> SelectPartitions() {
    std::vector<std::pair<Json*, Json*>> found;
    const std::vector<std::uint64_t> parts = Numbers("PartitionNumber");
    for (std::uint64_t n : Numbers("DiskNumber")) {
      Json* e = AttachedDisk(n);
      auto none = [&](std::uint64_t p, bool with_part) {
        if (with_part) {
          NotFound("MSFT_Partition", {{"DiskNumber", n}, {"PartitionNumber", p}});
        } else {
          NotFound("MSFT_Partition", {{"DiskNumber", n}});
        }
      };
      if (parts.empty()) {
        if (e == nullptr || Partitions(*e).empty()) {
          none(0, false);
          continue;
        }
        for (Json& p : Partitions(*e)) found.push_back({e, &p});
        continue;
      }
      for (std::uint64_t want : parts) {
        Json* hit = nullptr;
        if (e != nullptr) {
          for (Json& p : Partitions(*e)) {
            const Json* pn = Host::Find(p, "PartitionNumber");
            if (pn != nullptr && pn->is_number_unsigned() && pn->get<std::uint64_t>() == want) {
              hit = &p;
            }
          }
        }
        if (hit == nullptr) {
          none(want, true);
        } else {
          found.push_back({e, hit});
        }
      }
    }
    return found;
  }

  std::vector<PsItem> GetPartition() {
    std::vector<PsItem> out;
    for (auto [entry, part] : SelectPartitions()) {
      out.push_back(PsItem::Object(PartitionObject(*entry, *part)));
    }
    return out;
  }

  std::vector<PsItem> AccessPath(bool add) {
    const std::string folder = Strings("AccessPath").empty() ? "" : Strings("AccessPath")[0];
    for (auto [entry, part] : SelectPartitions()) {
      Json& paths = AccessPaths(*part);
      auto held = paths.end();
      for (auto it = paths.begin(); it != paths.end(); ++it) {
        if (SamePath(Text(&*it), folder)) held = it;
      }
      if (!add) {
        if (held == paths.end()) {
          StorageError("42007", "The access path is not valid.", kPartitionClass);
          continue;
        }
        const AgentAnswer a = CallAgent({{"op", "unmount"}, {"folder", folder}});
        if (!a.ok && a.kind != "not_mounted") {
          if (a.kind == "no_agent") {
            AgentUnavailable(a);
          } else {
            StorageError("1", "Not Supported.\n" + a.message, kPartitionClass, "NotSpecified");
          }
          continue;
        }
        paths.erase(held);
        host_.MarkChanged();
        continue;
      }
      if (held != paths.end()) {
        StorageError("42002", "The requested access path is already in use.", kPartitionClass);
        continue;
      }
      if (Flag(*entry, "Offline")) {
        StorageError("41001", "The disk is offline.", kDiskClass, "InvalidOperation");
        continue;
      }
      const std::string type = TypeName(*part);
      if (type != "Basic" && type != "IFS" && type != "FAT16" && type != "FAT32" &&
          type != "FAT32 XINT13") {
        StorageError("42007", "The access path is not valid.", kPartitionClass);
        continue;
      }
      const std::string fs = Text(Host::Find(*part, "FileSystem"));
      if (fs == "BitLocker") {
        StorageError("1", "This drive is locked by BitLocker Drive Encryption. You must unlock "
                          "this drive from Control Panel.", kPartitionClass, "PermissionDenied");
        continue;
      }
      // FAT volumes too: the agent mounts them (the delivery disk is FAT32).
      if (fs != "NTFS" && fs != "FAT32" && fs != "FAT") {
        StorageError("42005", "The volume does not contain a recognized file system. Please make "
                              "sure that all required file system drivers are loaded and that "
                              "the volume is not corrupted.", kPartitionClass);
        continue;
      }
      const AgentAnswer a =
          CallAgent({{"op", "mount"},
                     {"image", Text(Host::Find(*entry, "Path"))},
                     {"offset", Member(*part, "Offset")},
                     {"size", Member(*part, "Size")},
                     {"folder", folder},
                     {"readOnly", Flag(*entry, "ReadOnlyDisk") || Flag(*entry, "ReadOnlyMount")}});
      if (!a.ok) {
        if (a.kind == "no_agent") {
          AgentUnavailable(a);
        } else if (a.kind == "folder_in_use") {
          StorageError("42002", "The requested access path is already in use.", kPartitionClass);
        } else if (a.kind == "unrecognized") {
          StorageError("42005", "The volume does not contain a recognized file system.",
                       kPartitionClass);
        } else if (a.kind.rfind("folder_", 0) == 0 || a.kind == "bad_path") {
          StorageError("42007", "The access path is not valid.", kPartitionClass);
        } else {
          StorageError("1", "Not Supported.\n" + a.message, kPartitionClass, "NotSpecified");
        }
        continue;
      }
      std::u16string stored = NormPath(folder);
      if (stored.empty() || stored.back() != u'\\') stored += u'\\';
      paths.push_back(Quoted(stored));
      host_.MarkChanged();
    }
    return {};
  }

  // ---- the delivery disk: a new disk made, initialized, partitioned, formatted, grown ----

  // Hyper-V's failure to make or change a disk file, as administrators post it: the summary and
  // the path twice, then the system's message and its HRESULT.
  void FileError(const char* id, const char* verb, const std::string& path,
                 const std::string& message, std::uint32_t hresult, const char* category) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", hresult);
    const std::string summary = std::string("Failed to ") + verb + " the virtual hard disk.";
    VhdError(id, summary,
             std::string("The system failed to ") + verb + " '" + path + "'.\n" + summary +
                 "\nThe system failed to " + verb + " '" + path + "': " + message + " (" + code +
                 ").",
             category, path);
  }

  std::vector<PsItem> NewVhd() {
    const std::string path = Strings("Path").empty() ? "" : Strings("Path")[0];
    const std::uint64_t size = Numbers("SizeBytes").empty() ? 0 : Numbers("SizeBytes")[0];
    const AgentAnswer a = CallAgent({{"op", "create"}, {"path", path}, {"size", size}});
    if (!a.ok) {
      if (a.kind == "no_agent") {
        AgentUnavailable(a);
      } else if (a.kind == "exists") {
        FileError("OperationFailed", "create", path, "The file exists.", 0x80070050,
                  "NotSpecified");
      } else if (a.kind == "folder_missing") {
        FileError("OperationFailed", "create", path, "The system cannot find the path specified.",
                  0x80070003, "NotSpecified");
      } else {
        FileError("InvalidParameter", "create", path, "The parameter is incorrect.", 0x80070057,
                  "InvalidArgument");
      }
      return {};
    }
    Json& entry = Entry(path);
    Host::Set(entry, "VhdType", Switch("Fixed") ? 2 : 3);
    Host::Set(entry, "ParentPath", nullptr);
    Host::Set(entry, "Size", size);
    Host::Set(entry, "Attached", false);
    Host::Set(entry, "DiskNumber", nullptr);
    host_.MarkChanged();
    std::vector<PsItem> out;
    out.push_back(PsItem::Object(VhdObject(entry, StatFile(path))));
    return out;
  }

  std::vector<PsItem> ResizeVhd() {
    const std::uint64_t size = Numbers("SizeBytes").empty() ? 0 : Numbers("SizeBytes")[0];
    for (const std::string& path : Strings("Path")) {
      if (!StatFile(path).exists) {
        FileError("ObjectNotFound", "resize", path, "The system cannot find the file specified.",
                  0x80070002, "ObjectNotFound");
        continue;
      }
      const AgentAnswer a = CallAgent({{"op", "resize"}, {"image", path}, {"size", size}});
      if (!a.ok) {
        if (a.kind == "no_agent") {
          AgentUnavailable(a);
        } else {
          FileError("InvalidParameter", "resize", path, "The parameter is incorrect.", 0x80070057,
                    "InvalidArgument");
        }
        continue;
      }
      Json& entry = Entry(path);
      Host::Set(entry, "Size", size);
      if (Flag(entry, "Attached")) KeepTable(entry, a.result);
      host_.MarkChanged();
    }
    return {};
  }

  // The attached, online, writable disk that a Storage cmdlet changes; an error when not.
  Json* WritableDisk(std::uint64_t n, const char* cls) {
    Json* e = AttachedDisk(n);
    if (e == nullptr) {
      NotFound("MSFT_Disk", {{"Number", n}});
    } else if (Flag(*e, "Offline")) {
      StorageError("41001", "The disk is offline.", kDiskClass, "InvalidOperation");
    } else if (Flag(*e, "ReadOnlyDisk") || Flag(*e, "ReadOnlyMount")) {
      StorageError("40001", "Access denied", cls, "PermissionDenied");
    } else {
      return e;
    }
    return nullptr;
  }

  // A Storage function's enum parameter that the value does not name, as the engine binds it.
  void EnumError(const char* param, const char* type, const std::string& value, const char* names) {
    Error("ParameterArgumentTransformationError",
          std::string("Cannot process argument transformation on parameter '") + param +
              "'. Cannot convert value \"" + value +
              "\" to type \"Microsoft.PowerShell.Cmdletization.GeneratedTypes." + type +
              "\". Error: \"Unable to match the identifier name " + value +
              " to a valid enumerator name. Specify one of the following enumerator names and "
              "try again:\n" +
              names + "\"",
          "InvalidData", "ParameterBindingArgumentTransformationException");
  }

  std::vector<PsItem> InitializeDisk() {
    const std::string style =
        Strings("PartitionStyle").empty() ? "GPT" : Strings("PartitionStyle")[0];
    if (!EqualsIgnoreCase(ToUtf16(style), u"GPT") && !EqualsIgnoreCase(ToUtf16(style), u"MBR")) {
      EnumError("PartitionStyle", "Disk.PartitionStyle", style, "Unknown, MBR, GPT");
      return {};
    }
    std::vector<PsItem> out;
    for (std::uint64_t n : Numbers("Number")) {
      Json* e = WritableDisk(n, kDiskClass);
      if (e == nullptr) continue;
      // MSFT_Disk.Initialize: 41001 "The disk has already been initialized." (Microsoft's
      // reference of the method's return values).
      const Json* st = Host::Find(*e, "PartitionStyle");
      if (st != nullptr && st->is_number_integer() && st->get<int>() != 0) {
        StorageError("41001", "The disk has already been initialized.", kDiskClass,
                     "InvalidOperation");
        continue;
      }
      const AgentAnswer a =
          CallAgent({{"op", "initialize"},
                     {"image", Text(Host::Find(*e, "Path"))},
                     {"style", EqualsIgnoreCase(ToUtf16(style), u"MBR") ? "MBR" : "GPT"}});
      if (!a.ok) {
        if (a.kind == "no_agent") {
          AgentUnavailable(a);
        } else if (a.kind == "initialized") {
          StorageError("41001", "The disk has already been initialized.", kDiskClass,
                       "InvalidOperation");
        } else {
          StorageError("4", "Failed\n" + a.message, kDiskClass, "NotSpecified");
        }
        continue;
      }
      KeepTable(*e, a.result);
      if (Switch("PassThru")) out.push_back(PsItem::Object(DiskObject(*e)));
    }
    return out;
  }

  static std::optional<int> MbrTypeNumber(const std::string& name) {
    // Microsoft's reference of New-Partition -MbrType and MSFT_Disk.CreatePartition.
    static const std::pair<const char16_t*, int> kTypes[] = {
        {u"FAT12", 1}, {u"FAT16", 4}, {u"Extended", 5}, {u"Huge", 6}, {u"IFS", 7}, {u"FAT32", 12}};
    for (const auto& [n, v] : kTypes) {
      if (EqualsIgnoreCase(ToUtf16(name), n)) return v;
    }
    return std::nullopt;
  }

  std::vector<PsItem> NewPartition() {
    const bool maximum = Switch("UseMaximumSize");
    const bool sized = c_.Get("Size") != nullptr;
    if (maximum == sized) {
      Error("AmbiguousParameterSet",
            "Parameter set cannot be resolved using the specified named parameters.",
            "InvalidArgument", "ParameterBindingException");
      return {};
    }
    std::vector<PsItem> out;
    for (std::uint64_t n : Numbers("DiskNumber")) {
      Json* e = WritableDisk(n, kDiskClass);
      if (e == nullptr) continue;
      const Json* st = Host::Find(*e, "PartitionStyle");
      const int style = st != nullptr && st->is_number_integer() ? st->get<int>() : 0;
      if (style == 0) {
        StorageError("41000", "The disk has not been initialized.", kDiskClass, "InvalidOperation");
        continue;
      }
      Json request = {{"op", "new_partition"},
                      {"image", Text(Host::Find(*e, "Path"))},
                      {"size", sized ? Json(Numbers("Size")[0]) : Json(nullptr)},
                      {"active", Switch("IsActive")}};
      const std::vector<std::string> gpt = Strings("GptType");
      const std::vector<std::string> mbr = Strings("MbrType");
      if ((style == 2 && !mbr.empty()) || (style == 1 && !gpt.empty())) {
        StorageError("5", "Invalid Parameter", kDiskClass);
        continue;
      }
      if (style == 2) {
        std::string type = gpt.empty() ? kBasicType : Lower(gpt[0]);
        if (type.size() == 38 && type.front() == '{' && type.back() == '}') {
          type = type.substr(1, 36);
        }
        request["gptType"] = type;
      } else {
        const std::optional<int> type = MbrTypeNumber(mbr.empty() ? "Huge" : mbr[0]);
        if (!type) {
          EnumError("MbrType", "Partition.MbrType", mbr[0],
                    "FAT12, FAT16, Extended, Huge, IFS, FAT32");
          return {};
        }
        request["mbrType"] = *type;
      }
      const AgentAnswer a = CallAgent(request);
      if (!a.ok) {
        if (a.kind == "no_agent") {
          AgentUnavailable(a);
        } else if (a.kind == "no_space") {
          StorageError("40000", "Not enough available capacity", kDiskClass, "NotSpecified");
        } else if (a.kind == "bad_request") {
          StorageError("5", "Invalid Parameter", kDiskClass);
        } else {
          StorageError("4", "Failed\n" + a.message, kDiskClass, "NotSpecified");
        }
        continue;
      }
      const AgentAnswer table =
          CallAgent({{"op", "partitions"}, {"image", Text(Host::Find(*e, "Path"))}});
      if (!table.ok) {
        AgentUnavailable(table);
        continue;
      }
      KeepTable(*e, table.result);
      for (Json& p : Partitions(*e)) {
        if (Member(p, "PartitionNumber") == a.result["number"]) {
          out.push_back(PsItem::Object(PartitionObject(*e, p)));
        }
      }
    }
    return out;
  }

  PsObject VolumeObject(const Json& entry, const Json& partition, const Json& formatted) {
    const std::string path = Text(Host::Find(entry, "Path"));
    const std::string guid = Lower(Host::StableGuid("volume:" + ToUtf8(NormPath(path)) + ":" +
                                                    Member(partition, "PartitionNumber").dump()));
    PsObject o;
    auto add = [&](const char* k, Json v, std::string display = "") {
      o.properties.push_back({k, std::move(v), std::move(display)});
    };
    const std::string fs = formatted.value("fileSystem", "");
    add("ObjectId", "{1}\\\\" + host_.ComputerName() +
                        "\\root/Microsoft/Windows/Storage/"
                        "Providers_v2\\WSP_Volume.ObjectId=\"{" +
                        guid + "}:VO:\\\\?\\Volume{" + guid + "}\\\"");
    add("UniqueId", "\\\\?\\Volume{" + guid + "}\\");
    add("AllocationUnitSize", formatted.value("allocationUnitSize", 0));
    add("DriveLetter", std::string(1, '\0'), "");
    add("DriveType", "Fixed");
    add("FileSystem", fs);
    add("FileSystemLabel", formatted.value("label", ""));
    add("FileSystemType", fs, fs);
    add("HealthStatus", "Healthy");
    add("OperationalStatus", "OK");
    add("Path", "\\\\?\\Volume{" + guid + "}\\");
    add("Size", formatted["size"]);
    add("SizeRemaining", formatted["sizeRemaining"]);
    return o;
  }

  // Format-Volume after New-Partition or Get-Partition: each partition object it gets, by its
  // disk and partition number.
  // Asks before it acts, as Format-Volume does: -Confirm:$false or the prompt's failure.
  bool Confirmed() {
    const BoundParam* confirm = c_.Get("Confirm");
    if (confirm != nullptr && confirm->value == Json(false)) return true;
    Error("HostException",
          "Windows PowerShell is in NonInteractive mode. Read and Prompt functionality is not "
          "available.",
          "NotSpecified", "PSInvalidOperationException");
    return false;
  }

  // Remove-Partition: the partition's access paths go with it (their volumes unmounted), then
  // the table entry; the data stays on the disk.
  std::vector<PsItem> RemovePartition() {
    if (!Confirmed()) return {};
    for (auto [entry, part] : SelectPartitions()) {
      const Json n = Member(*part, "DiskNumber", Member(*entry, "DiskNumber"));
      if (WritableDisk(n.get<std::uint64_t>(), kPartitionClass) == nullptr) continue;
      Json& paths = AccessPaths(*part);
      bool dropped = true;
      while (!paths.empty() && dropped) {
        const AgentAnswer a = CallAgent({{"op", "unmount"}, {"folder", Text(&paths.back())}});
        dropped = a.ok || a.kind == "not_mounted";
        if (dropped) {
          paths.erase(paths.size() - 1);
        } else if (a.kind == "no_agent") {
          AgentUnavailable(a);
        } else {
          StorageError("4", "Failed\n" + a.message, kPartitionClass, "NotSpecified");
        }
      }
      if (!dropped) continue;
      const AgentAnswer a = CallAgent({{"op", "delete_partition"},
                                       {"image", Text(Host::Find(*entry, "Path"))},
                                       {"number", Member(*part, "PartitionNumber")}});
      if (!a.ok) {
        if (a.kind == "no_agent") {
          AgentUnavailable(a);
        } else {
          StorageError("4", "Failed\n" + a.message, kPartitionClass, "NotSpecified");
        }
        continue;
      }
      KeepTable(*entry, a.result);
      // The selection's pointers are stale now: one partition per call is what the tool asks.
      break;
    }
    return {};
  }

  std::vector<PsItem> FormatVolume(const std::vector<PsItem>* input) {
    // Format-Volume asks before it formats (Microsoft's examples pass -Confirm:$false); the
    // tool runs the shell with -NonInteractive, where a prompt fails.
    if (!Confirmed()) return {};
    const std::string fs = Strings("FileSystem").empty() ? "NTFS" : Strings("FileSystem")[0];
    const std::string label =
        Strings("NewFileSystemLabel").empty() ? "" : Strings("NewFileSystemLabel")[0];
    std::vector<PsItem> out;
    for (const PsItem& item : input != nullptr ? *input : std::vector<PsItem>{}) {
      Json disk = nullptr;
      Json number = nullptr;
      for (const PsProperty& p : item.object.properties) {
        if (EqualsIgnoreCase(p.name, "DiskNumber")) disk = p.value;
        if (EqualsIgnoreCase(p.name, "PartitionNumber")) number = p.value;
      }
      Json* e = disk.is_number_unsigned() ? AttachedDisk(disk.get<std::uint64_t>()) : nullptr;
      Json* part = nullptr;
      if (e != nullptr) {
        for (Json& p : Partitions(*e)) {
          if (Member(p, "PartitionNumber") == number) part = &p;
        }
      }
      if (e == nullptr || part == nullptr) {
        NotFound(
            "MSFT_Partition",
            {{"DiskNumber", disk.is_number_unsigned() ? disk.get<std::uint64_t>() : 0},
             {"PartitionNumber", number.is_number_unsigned() ? number.get<std::uint64_t>() : 0}});
        continue;
      }
      if (!AccessPaths(*part).empty()) {
        StorageError("4", "Failed\nThe volume is in use.", "MSFT_Volume", "NotSpecified");
        continue;
      }
      const AgentAnswer a = CallAgent({{"op", "format"},
                                       {"image", Text(Host::Find(*e, "Path"))},
                                       {"offset", Member(*part, "Offset")},
                                       {"size", Member(*part, "Size")},
                                       {"fileSystem", Upper(fs)},
                                       {"label", label}});
      if (!a.ok) {
        // MSFT_Volume.Format's return values (Microsoft's reference): 43001 the file system is
        // not supported; 4097 the size is not supported (FAT32 above 32 GB, below 32 MB).
        if (a.kind == "no_agent") {
          AgentUnavailable(a);
        } else if (a.kind == "unsupported_fs") {
          StorageError("43001", "The specified file system is not supported.", "MSFT_Volume");
        } else if (a.kind == "too_small" || a.kind == "too_big") {
          StorageError("4097", "Size Not Supported", "MSFT_Volume");
        } else if (a.kind == "bad_label") {
          StorageError("5", "Invalid Parameter", "MSFT_Volume");
        } else {
          StorageError("4", "Failed\n" + a.message, "MSFT_Volume", "NotSpecified");
        }
        continue;
      }
      Host::Set(*part, "FileSystem", a.result["fileSystem"]);
      host_.MarkChanged();
      out.push_back(PsItem::Object(VolumeObject(*e, *part, a.result)));
    }
    return out;
  }

  const BoundCommand& c_;
  Host& host_;
  std::vector<ErrorRecord>* errors_;
};

ParamDef Param(const char* name, ParamType type, bool mandatory = false, bool quote = false,
               const char* alias = nullptr) {
  return {name, alias, type, mandatory, quote, 0};
}

}  // namespace

void AddDiskCmdlets(std::vector<CmdletDef>* s) {
  // Also after Get-VM, whose machine objects bind -VM.
  CmdletDef drives{"Get-VMHardDiskDrive",
                   nullptr,
                   "Microsoft.HyperV.PowerShell.Commands.GetVMHardDiskDrive",
                   false,
                   {Param("VMName", ParamType::kStringArray, false, true)}};
  drives.anywhere = true;
  s->push_back(std::move(drives));
  CmdletDef get_vhd{"Get-VHD",
                    nullptr,
                    kGetVhd,
                    false,
                    {Param("Path", ParamType::kStringArray, false, true, "FullName"),
                     Param("VMId", ParamType::kStringArray, false, true),
                     Param("DiskNumber", ParamType::kUInt32Array)}};
  get_vhd.anywhere = true;
  s->push_back(std::move(get_vhd));
  s->push_back({"Mount-VHD",
                nullptr,
                kMountVhd,
                false,
                {Param("Path", ParamType::kStringArray, true, true),
                 Param("NoDriveLetter", ParamType::kSwitch), Param("ReadOnly", ParamType::kSwitch),
                 Param("PassThru", ParamType::kSwitch)}});
  s->push_back({"Dismount-VHD",
                nullptr,
                kDismountVhd,
                false,
                {Param("Path", ParamType::kStringArray, false, true),
                 Param("DiskNumber", ParamType::kUInt32Array)}});
  CmdletDef get_disk{"Get-Disk", nullptr, "Get-Disk", false,
                     {Param("Number", ParamType::kUInt32Array, false, false, "DeviceId")}};
  get_disk.anywhere = true;
  s->push_back(std::move(get_disk));
  s->push_back({"Set-Disk",
                nullptr,
                "Set-Disk",
                false,
                {Param("Number", ParamType::kUInt32, true), Param("IsOffline", ParamType::kBool),
                 Param("IsReadOnly", ParamType::kBool)}});
  s->push_back({"Get-Partition",
                nullptr,
                "Get-Partition",
                false,
                {Param("DiskNumber", ParamType::kUInt32Array, true),
                 Param("PartitionNumber", ParamType::kUInt32Array)}});
  for (const char* name : {"Add-PartitionAccessPath", "Remove-PartitionAccessPath"}) {
    s->push_back({name,
                  nullptr,
                  name,
                  false,
                  {Param("DiskNumber", ParamType::kUInt32Array, true),
                   Param("PartitionNumber", ParamType::kUInt32Array, true),
                   Param("AccessPath", ParamType::kString, true, true)}});
  }
  // The delivery disk's: a new disk file, its table, its partition and its volume.
  s->push_back({"New-VHD",
                nullptr,
                "Microsoft.Vhd.PowerShell.Cmdlets.NewVhd",
                false,
                {Param("Path", ParamType::kString, true, true),
                 Param("SizeBytes", ParamType::kUInt64, true), Param("Dynamic", ParamType::kSwitch),
                 Param("Fixed", ParamType::kSwitch)}});
  s->push_back({"Resize-VHD",
                nullptr,
                "Microsoft.Vhd.PowerShell.Cmdlets.ResizeVhd",
                false,
                {Param("Path", ParamType::kStringArray, true, true),
                 Param("SizeBytes", ParamType::kUInt64, true)}});
  s->push_back({"Initialize-Disk",
                nullptr,
                "Initialize-Disk",
                false,
                {Param("Number", ParamType::kUInt32Array, true),
                 Param("PartitionStyle", ParamType::kString),
                 Param("PassThru", ParamType::kSwitch)}});
  s->push_back({"New-Partition",
                nullptr,
                "New-Partition",
                false,
                {Param("DiskNumber", ParamType::kUInt32Array, true),
                 Param("Size", ParamType::kUInt64), Param("UseMaximumSize", ParamType::kSwitch),
                 Param("GptType", ParamType::kString, false, true),
                 Param("MbrType", ParamType::kString), Param("IsActive", ParamType::kSwitch)}});
  CmdletDef format{"Format-Volume",
                   nullptr,
                   "Format-Volume",
                   true,
                   {Param("FileSystem", ParamType::kString),
                    Param("NewFileSystemLabel", ParamType::kString),
                    Param("Force", ParamType::kSwitch), Param("Confirm", ParamType::kSwitch)}};
  format.anywhere = true;
  s->push_back(std::move(format));
  s->push_back({"Remove-Partition",
                nullptr,
                "Remove-Partition",
                false,
                {Param("DiskNumber", ParamType::kUInt32Array, true),
                 Param("PartitionNumber", ParamType::kUInt32Array, true),
                 Param("Confirm", ParamType::kSwitch)}});
}

bool IsDiskCmdlet(std::string_view name) {
  for (const char* n : {"Get-VHD", "Mount-VHD", "Dismount-VHD", "Get-Disk", "Set-Disk",
                        "Get-Partition", "Add-PartitionAccessPath", "Remove-PartitionAccessPath",
                        "New-VHD", "Resize-VHD", "Initialize-Disk", "New-Partition",
                        "Format-Volume", "Remove-Partition"}) {
    if (name == n) return true;
  }
  return false;
}

std::vector<PsItem> RunDiskCmdlet(const BoundCommand& c, const std::vector<PsItem>* input,
                                  Host& host, std::vector<ErrorRecord>* errors) {
  return DiskRunner(c, host, errors).Run(input);
}

PsObject HardDiskDriveObject(const Json& machine, const Json& drive, std::size_t index,
                             const std::string& computer_name) {
  const Json type = Member(drive, "ControllerType", 1);
  const std::int64_t t = type.is_number_integer() ? type.get<std::int64_t>() : -1;
  const Json number = Member(drive, "ControllerNumber", 0);
  const Json location = Member(drive, "ControllerLocation", static_cast<std::uint64_t>(index));
  const std::string type_name = t == 0 ? "IDE" : t == 1 ? "SCSI" : t == 2 ? "PMEM" : "";
  const std::string vm_id = Host::MachineId(machine);
  PsObject o;
  auto add = [&](const char* k, Json v, std::string display = "") {
    o.properties.push_back({k, std::move(v), std::move(display)});
  };
  add("Path", Member(drive, "Path"));
  add("DiskNumber", Member(drive, "DiskNumber"));
  add("MaximumIOPS", 0);
  add("MinimumIOPS", 0);
  add("QoSPolicyID", "00000000-0000-0000-0000-000000000000");
  add("SupportPersistentReservations", false);
  add("WriteHardeningMethod", 0);
  add("ControllerLocation", location);
  add("ControllerNumber", number);
  add("ControllerType", type, type_name);
  add("Name", "Hard Drive on " + type_name + " controller number " + number.dump() +
                  " at location " + location.dump());
  add("PoolName", "Primordial");
  add("Id", "Microsoft:" + vm_id + "\\83F8638B-8DCA-4152-9EDA-2CA8B33039B4\\" + number.dump() +
                "\\" + location.dump() + "\\D");
  add("VMId", Lower(vm_id));
  add("VMName", Host::MachineName(machine));
  add("VMSnapshotId", "00000000-0000-0000-0000-000000000000");
  add("VMSnapshotName", "");
  add("ComputerName", computer_name);
  add("IsDeleted", false);
  return o;
}

}  // namespace hvsim
