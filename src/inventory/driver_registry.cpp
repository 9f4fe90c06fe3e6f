// The registry query of the driver's runtime files and the decoding of its answer.
#include "inventory/driver_registry.h"

#include <span>

#include "base/unicode.h"
#include "inventory/json_reader.h"

namespace tessivar::inventory {
namespace {

// Windows PowerShell 5.1 and 7 alike: Get-ItemProperty gives an object whose properties are
// the key's values (REG_SZ a string, REG_MULTI_SZ a string array); Get-ChildItem gives the
// subkeys as registry keys with PSChildName, GetValueNames() and GetValue(). Each string
// becomes a record of three scalars, so no array ever sits inside an object: 5.1's
// ConvertTo-Json writes such an array as {"value": [...], "Count": n} when it is wrapped in a
// PSObject. -InputObject @(...) keeps the answer an array even for one record.
constexpr std::string_view kCommandHead = "$e = Get-ItemProperty -LiteralPath ";
constexpr std::string_view kCommandTail =
    "; $s = 'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Class\\' + $e.Driver; "
    "$p = Get-ItemProperty -LiteralPath $s; "
    "ConvertTo-Json -Depth 4 -InputObject @("
    "[pscustomobject]@{Key = 'Enum'; Name = 'Driver'; Text = $e.Driver}; "
    "foreach ($n in 'UserModeDriverName', 'UserModeDriverNameWow', 'OpenGLDriverName', "
    "'OpenGLDriverNameWow', 'VulkanDriverName', 'VulkanDriverNameWow', 'OpenCLDriverName', "
    "'OpenCLDriverNameWow') { foreach ($v in $p.$n) "
    "{ [pscustomobject]@{Key = 'Class'; Name = $n; Text = $v} } }; "
    "foreach ($k in (Get-ChildItem -LiteralPath $s)) { if ('CopyToVmOverwrite', "
    "'CopyToVmWhenNewer', 'CopyToVmOverwriteWow64', 'CopyToVmWhenNewerWow64' -contains "
    "$k.PSChildName) { foreach ($n in $k.GetValueNames()) { foreach ($v in $k.GetValue($n)) "
    "{ [pscustomobject]@{Key = $k.PSChildName; Name = $n; Text = $v} } } } })";

struct CopyToVmKey {
  std::string_view name;
  bool wow64;
};

constexpr CopyToVmKey kCopyToVmKeys[] = {
    {"CopyToVmOverwrite", false},
    {"CopyToVmWhenNewer", false},
    {"CopyToVmOverwriteWow64", true},
    {"CopyToVmWhenNewerWow64", true},
};

// The member `key`, matched exactly first and then ignoring letter case, like the list
// decodings; null when the object has none.
const JsonValue* Member(const JsonValue& object, std::string_view key) {
  for (const JsonMember& m : object.members) {
    if (m.key == key) return &m.value;
  }
  for (const JsonMember& m : object.members) {
    if (EqualsIgnoringAsciiCase(m.key, key)) return &m.value;
  }
  return nullptr;
}

// "{4d36e968-e325-11ce-bfc1-08002be10318}\nnnn": Windows names the software keys of a class
// with four digits. Anything else could lead the package to another key's values.
bool IsDisplaySoftwareKey(std::string_view driver) {
  if (driver.size() != kDisplayClassGuid.size() + 5) return false;
  if (!EqualsIgnoringAsciiCase(driver.substr(0, kDisplayClassGuid.size()), kDisplayClassGuid)) {
    return false;
  }
  if (driver[kDisplayClassGuid.size()] != '\\') return false;
  for (const char c : driver.substr(kDisplayClassGuid.size() + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

const CopyToVmKey* FindCopyToVmKey(std::string_view key) {
  for (const CopyToVmKey& k : kCopyToVmKeys) {
    if (EqualsIgnoringAsciiCase(k.name, key)) return &k;
  }
  return nullptr;
}

bool IsRuntimeValue(std::string_view name) {
  for (const std::string_view n : kRuntimeValueNames) {
    if (EqualsIgnoringAsciiCase(n, name)) return true;
  }
  return false;
}

// A record's three members, or an error for a record that our command cannot have written.
struct Record {
  std::string_view key;
  std::string_view name;
  const JsonValue* text;  // null when the record has no Text
};

Result<Record> ReadRecord(const JsonValue& value, std::size_t index) {
  const std::string where = "json: registry record " + std::to_string(index);
  if (value.kind != JsonKind::kObject) return Error{where + " is no object"};
  const JsonValue* key = Member(value, "Key");
  const JsonValue* name = Member(value, "Name");
  if (key == nullptr || key->kind != JsonKind::kString) return Error{where + " has no Key text"};
  if (name == nullptr || name->kind != JsonKind::kString) return Error{where + " has no Name text"};
  return Record{key->text, name->text, Member(value, "Text")};
}

// A run of records of one CopyToVm value, read as one declaration.
class CopyToVmValue {
 public:
  bool Continues(const Record& r) const { return open_ && r.key == key_ && r.name == name_; }

  void Start(const Record& r, bool wow64) {
    open_ = true;
    key_ = r.key;
    name_ = r.name;
    wow64_ = wow64;
    strings_.clear();
    usable_ = true;
  }

  void Add(const JsonValue* text) {
    if (text == nullptr || text->kind != JsonKind::kString) {
      usable_ = false;  // a DWORD or bytes: no file name
      return;
    }
    strings_.push_back(text->text);
  }

  // Ends the run; a usable declaration goes to `out`.
  void Finish(std::vector<CopyToVmFile>* out) {
    if (!open_) return;
    open_ = false;
    if (!usable_ || strings_.empty() || strings_.size() > 2 || strings_[0].empty()) return;
    out->push_back(
        {std::string(strings_[0]), strings_.size() == 2 ? std::string(strings_[1]) : "", wow64_});
  }

 private:
  bool open_ = false;
  std::string_view key_;
  std::string_view name_;
  bool wow64_ = false;
  bool usable_ = true;
  std::vector<std::string_view> strings_;
};

// "." and ".." would walk the device key path elsewhere; an empty ID or element names the Enum
// key itself or is no device.
bool IsDeviceId(std::string_view id) {
  if (id.empty()) return false;
  for (;;) {
    const std::size_t slash = id.find('\\');
    const std::string_view element = id.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    id.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string DriverRegistryCommand(std::string_view pnp_device_id) {
  std::string key(kEnumKey);
  key += pnp_device_id;
  std::string command(kCommandHead);
  command += PsQuote(key);
  command += kCommandTail;
  return command;
}

Result<DriverRegistry> DecodeDriverRegistry(std::string_view output) {
  Result<JsonValue> parsed = ParseShellJson(output);
  if (!parsed) return parsed.error();
  const JsonValue& root = *parsed;
  if (root.kind != JsonKind::kArray) return Error{"json: the registry answer is no array"};

  DriverRegistry registry;
  bool has_driver = false;
  CopyToVmValue value;
  for (std::size_t i = 0; i < root.items.size(); ++i) {
    Result<Record> record = ReadRecord(root.items[i], i);
    if (!record) return record.error();
    const Record& r = *record;
    if (!value.Continues(r)) value.Finish(&registry.CopyToVm);
    const bool is_text = r.text != nullptr && r.text->kind == JsonKind::kString;
    if (EqualsIgnoringAsciiCase(r.key, "Enum")) {
      if (EqualsIgnoringAsciiCase(r.name, "Driver") && is_text && !has_driver) {
        registry.Driver = r.text->text;
        has_driver = true;
      }
    } else if (EqualsIgnoringAsciiCase(r.key, "Class")) {
      if (IsRuntimeValue(r.name) && is_text && !r.text->text.empty()) {
        registry.RuntimeFiles.push_back(r.text->text);
      }
    } else if (const CopyToVmKey* key = FindCopyToVmKey(r.key)) {
      if (!value.Continues(r)) value.Start(r, key->wow64);
      value.Add(r.text);
    }
  }
  value.Finish(&registry.CopyToVm);
  if (!IsDisplaySoftwareKey(registry.Driver)) {
    return Error{"registry: the adapter's Driver value names no display software key"};
  }
  return registry;
}

Result<DriverRegistry> GetDriverRegistry(Shell& shell, std::string_view pnp_device_id) {
  if (!IsDeviceId(pnp_device_id)) return Error{"registry: no device key for this device ID"};
  ShellResult run = shell.Run(DriverRegistryCommand(pnp_device_id), 0);
  if (run.error) return *std::move(run.error);
  return DecodeDriverRegistry(run.output);
}

}  // namespace tessivar::inventory
