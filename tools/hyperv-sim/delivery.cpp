// Add-VMHardDiskDrive, Get-VMFirmware and the host folders' listing, against the host file.
#include "delivery.h"

#include <algorithm>
#include <cstdio>

#include "disk_access.h"
#include "disks.h"
#include "text.h"

namespace hvsim {

namespace {

std::string Text(const Json* v) {
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

std::u16string Norm(const std::string& path) {
  std::u16string p = ToUtf16(path);
  std::replace(p.begin(), p.end(), u'/', u'\\');
  while (p.size() > 3 && p.back() == u'\\') p.pop_back();
  return p;
}

class DeliveryRunner {
 public:
  DeliveryRunner(const BoundCommand& c, Host& host, std::vector<ErrorRecord>* errors)
      : c_(c), host_(host), errors_(errors) {}

  std::vector<PsItem> Run() {
    const std::string name = c_.cmdlet->name;
    if (name == "Add-VMHardDiskDrive") return AddDrive();
    if (name == "Get-VMFirmware") return Firmware();
    if (name == "Get-ChildItem") return Folder();
    return {};
  }

 private:
  void Error(std::string id, std::string message, std::string category, std::string reason,
             std::string target_name = "", std::string target_type = "") {
    errors_->push_back(CmdletError(c_, std::move(id), std::move(message), std::move(category),
                                   std::move(reason), std::move(target_name),
                                   std::move(target_type)));
  }

  std::string One(const char* name) const {
    const BoundParam* p = c_.Get(name);
    if (p == nullptr) return "";
    if (p->value.is_array()) return p->value.empty() ? "" : p->value[0].get<std::string>();
    return p->value.is_string() ? p->value.get<std::string>() : "";
  }

  std::vector<Json*> Machines() {
    Selection s = SelectMachines(c_, host_);
    for (ErrorRecord& e : s.errors) errors_->push_back(std::move(e));
    return s.machines;
  }

  static std::int64_t Generation(const Json& m) {
    const Json* g = Host::Find(m, "Generation");
    return g != nullptr && g->is_number_integer() ? g->get<std::int64_t>() : 2;
  }

  // Hyper-V's device errors as administrators post them: the summary, then the machine's line
  // and the attachment's, each with the machine's ID.
  void DeviceError(const char* id, const char* category, const Json& m, const std::string& path,
                   const std::string& message, std::uint32_t hresult) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", hresult);
    const std::string name = Host::MachineName(m);
    const std::string vm = Host::MachineId(m);
    Error(id,
          "Failed to add device 'Virtual Hard Disk'.\n'" + name +
              "' failed to add device 'Virtual Hard Disk'. (Virtual machine ID " + vm + ")\n'" +
              name + "': Failed to open attachment '" + path + "'. Error: '" + message + "' (" +
              code + "). (Virtual machine ID " + vm + ")",
          category, "VirtualizationException", name, "VirtualMachine");
  }

  // Without -ControllerType Hyper-V takes the first free location: on generation 1 IDE first
  // (two controllers, two locations each), then SCSI; generation 2 has SCSI only.
  std::vector<PsItem> AddDrive() {
    const std::string path = One("Path");
    std::vector<PsItem> out;
    for (Json* m : Machines()) {
      if (!StatFile(path).exists) {
        DeviceError("ObjectNotFound", "ObjectNotFound", *m, path,
                    "The system cannot find the file specified.", 0x80070002);
        continue;
      }
      if (InUse(path)) {
        DeviceError("ObjectInUse", "ResourceBusy", *m, path,
                    "The process cannot access the file because it is being used by another "
                    "process.",
                    0x80070020);
        continue;
      }
      Json& drives = Host::HardDrives(*m);
      const std::string wanted = One("ControllerType");
      auto taken = [&](int type, int number, int location) {
        for (std::size_t i = 0; i < drives.size(); ++i) {
          const Json& d = drives[i];
          const Json* t = Host::Find(d, "ControllerType");
          const Json* n = Host::Find(d, "ControllerNumber");
          const Json* l = Host::Find(d, "ControllerLocation");
          if ((t != nullptr ? t->get<int>() : 1) == type &&
              (n != nullptr ? n->get<int>() : 0) == number &&
              (l != nullptr ? l->get<int>() : static_cast<int>(i)) == location) {
            return true;
          }
        }
        return false;
      };
      int type = -1, number = 0, location = 0;
      const bool ide_allowed = Generation(*m) == 1 && !EqualsIgnoreCase(ToUtf16(wanted), u"SCSI");
      if (ide_allowed) {
        for (int n = 0; n < 2 && type < 0; ++n) {
          for (int l = 0; l < 2 && type < 0; ++l) {
            if (!taken(0, n, l)) type = 0, number = n, location = l;
          }
        }
      }
      if (type < 0 && !EqualsIgnoreCase(ToUtf16(wanted), u"IDE")) {
        for (int l = 0; l < 64 && type < 0; ++l) {
          if (!taken(1, 0, l)) type = 1, location = l;
        }
      }
      if (type < 0 || (Generation(*m) == 2 && EqualsIgnoreCase(ToUtf16(wanted), u"IDE"))) {
        Error("InvalidParameter", "No available location on the controller to add the drive.",
              "InvalidArgument", "VirtualizationException", Host::MachineName(*m),
              "VirtualMachine");
        continue;
      }
      // IDE cannot take a disk while the machine runs; SCSI can (Hyper-V's hot add).
      if (type == 0 && Host::MachineState(*m) != 3) {
        Error("InvalidState",
              "Failed to add device 'Virtual Hard Disk'.\nThe operation cannot be performed while "
              "the object is in its current state.",
              "InvalidOperation", "VirtualizationException", Host::MachineName(*m),
              "VirtualMachine");
        continue;
      }
      Json d = Json::object();
      d["Path"] = path;
      d["ControllerType"] = type;
      d["ControllerNumber"] = number;
      d["ControllerLocation"] = location;
      drives.push_back(d);
      host_.MarkChanged();
      const BoundParam* pass = c_.Get("Passthru");
      if (pass != nullptr && pass->value == Json(true)) {
        out.push_back(PsItem::Object(
            HardDiskDriveObject(*m, drives.back(), drives.size() - 1, host_.ComputerName())));
      }
    }
    return out;
  }

  // A disk file is in use when it is attached on the host or a drive of a machine that is not
  // off.
  bool InUse(const std::string& path) {
    for (const Json& v : host_.Vhds()) {
      const Json* a = Host::Find(v, "Attached");
      if (a != nullptr && *a == Json(true) &&
          EqualsIgnoreCase(Norm(Text(Host::Find(v, "Path"))), Norm(path))) {
        return true;
      }
    }
    for (Json& m : host_.Machines()) {
      if (Host::MachineState(m) == 3) continue;
      for (const Json& d : Host::HardDrives(m)) {
        if (EqualsIgnoreCase(Norm(Text(Host::Find(d, "Path"))), Norm(path))) return true;
      }
    }
    return false;
  }

  // VMFirmware in its property order; SecureBoot is an OnOffState (On 0, Off 1). Generation 1
  // machines have no firmware object: the error Hyper-V writes for them, as posted.
  std::vector<PsItem> Firmware() {
    std::vector<PsItem> out;
    for (Json* m : Machines()) {
      if (Generation(*m) == 1) {
        Error("InvalidParameter",
              "A parameter is invalid. Generation 1 virtual machines do not support the "
              "VMFirmware cmdlets.  Use Get-VMBios and Set-VMBios instead.",
              "InvalidArgument", "VirtualizationInvalidArgumentException", Host::MachineName(*m),
              "VirtualMachine");
        continue;
      }
      const Json* fw = Host::Find(*m, "Firmware");
      const Json empty = Json::object();
      const Json& f = fw != nullptr && fw->is_object() ? *fw : empty;
      const Json* sb = Host::Find(f, "SecureBoot");
      const bool on = sb == nullptr ||
                      (sb->is_string() ? EqualsIgnoreCase(ToUtf16(sb->get<std::string>()), u"On")
                                       : sb->is_boolean() && sb->get<bool>());
      const Json* tpl = Host::Find(f, "SecureBootTemplate");
      const std::string vm = Host::MachineId(*m);
      PsObject o;
      auto add = [&](const char* k, Json v, std::string display = "") {
        o.properties.push_back({k, std::move(v), std::move(display)});
      };
      add("BootOrder", Json::array());
      add("PreferredNetworkBootProtocol", 0, "IPv4");
      add("SecureBoot", on ? 0 : 1, on ? "On" : "Off");
      add("SecureBootTemplate", tpl != nullptr ? *tpl : Json("MicrosoftWindows"));
      add("SecureBootTemplateId", tpl != nullptr && Text(tpl) == "MicrosoftUEFICertificateAuthority"
                                      ? "272e7447-90a4-4563-a4b9-8e4ab00526ce"
                                      : "1734c6e8-3154-4dda-ba5f-a874cc483422");
      add("ConsoleMode", 0, "Default");
      add("PauseAfterBootFailure", 1, "Off");
      add("VMCheckpointId", "00000000-0000-0000-0000-000000000000");
      add("VMCheckpointName", "");
      add("VMName", Host::MachineName(*m));
      std::string id = vm;
      std::transform(id.begin(), id.end(), id.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      add("VMId", id);
      add("ComputerName", host_.ComputerName());
      add("IsDeleted", false);
      out.push_back(PsItem::Object(std::move(o)));
    }
    return out;
  }

  // Get-ChildItem -LiteralPath of a folder the host file's `hostFolders` names: its files, each
  // with the path where the test keeps it (the folder's own path on a Windows host).
  std::vector<PsItem> Folder() {
    const std::string path = One("LiteralPath");
    const Json* folders = Host::Find(host_.doc(), "hostFolders");
    std::string where;
    if (folders != nullptr && folders->is_object()) {
      for (const auto& [k, v] : folders->items()) {
        if (EqualsIgnoreCase(Norm(k), Norm(path)) && v.is_string()) where = v.get<std::string>();
      }
    }
    const std::vector<FolderEntry> entries =
        where.empty() ? std::vector<FolderEntry>{} : ListFolder(where);
    if (where.empty() || !StatFile(where).directory) {
      Error("PathNotFound", "Cannot find path '" + path + "' because it does not exist.",
            "ObjectNotFound", "ItemNotFoundException", path, "String");
      return {};
    }
    std::vector<PsItem> out;
    for (const FolderEntry& e : entries) {
      if (e.directory && c_.Get("File") != nullptr) continue;
      PsObject o;
      std::string full = where;
      if (full.empty() || full.back() != '\\') full += '\\';
      full += e.name;
      o.properties.push_back({"Name", e.name, ""});
      o.properties.push_back({"Length", e.directory ? Json(nullptr) : Json(e.size), ""});
      o.properties.push_back({"FullName", full, ""});
      out.push_back(PsItem::Object(std::move(o)));
    }
    return out;
  }

  const BoundCommand& c_;
  Host& host_;
  std::vector<ErrorRecord>* errors_;
};

ParamDef P(const char* name, ParamType type, bool mandatory = false, bool quote = false) {
  return {name, nullptr, type, mandatory, quote, 0};
}

}  // namespace

void AddDeliveryCmdlets(std::vector<CmdletDef>* s) {
  s->push_back(
      {"Add-VMHardDiskDrive",
       nullptr,
       "Microsoft.HyperV.PowerShell.Commands.AddVMHardDiskDrive",
       false,
       {P("VMName", ParamType::kStringArray, true, true), P("Path", ParamType::kString, true, true),
        P("ControllerType", ParamType::kString), P("Passthru", ParamType::kSwitch)}});
  s->push_back({"Get-VMFirmware",
                nullptr,
                "Microsoft.HyperV.PowerShell.Commands.GetVMFirmware",
                false,
                {P("VMName", ParamType::kStringArray, true, true)}});
  s->push_back({"Get-ChildItem",
                nullptr,
                "Microsoft.PowerShell.Commands.GetChildItemCommand",
                false,
                {P("LiteralPath", ParamType::kString, true, true), P("File", ParamType::kSwitch)}});
}

bool IsDeliveryCmdlet(std::string_view name) {
  return name == "Add-VMHardDiskDrive" || name == "Get-VMFirmware" || name == "Get-ChildItem";
}

std::vector<PsItem> RunDeliveryCmdlet(const BoundCommand& c, Host& host,
                                      std::vector<ErrorRecord>* errors) {
  return DeliveryRunner(c, host, errors).Run();
}

}  // namespace hvsim
