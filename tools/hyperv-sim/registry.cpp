// The registry query, served from the host's `registry` as Windows PowerShell 5.1 answers it.
#include "registry.h"

#include <algorithm>

#include "format.h"
#include "text.h"

namespace hvsim {
namespace {

// The tool's command text around the device key literal (src/inventory/driver_registry.cpp).
// A copy on purpose: a change to the tool's text must be made here too, as a real shell would
// notice it.
constexpr std::u16string_view kHead = u"$e = Get-ItemProperty -LiteralPath ";
constexpr std::u16string_view kTail =
    u"; $s = 'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Class\\' + $e.Driver; "
    u"$p = Get-ItemProperty -LiteralPath $s; "
    u"ConvertTo-Json -Depth 4 -InputObject @("
    u"[pscustomobject]@{Key = 'Enum'; Name = 'Driver'; Text = $e.Driver}; "
    u"foreach ($n in 'UserModeDriverName', 'UserModeDriverNameWow', 'OpenGLDriverName', "
    u"'OpenGLDriverNameWow', 'VulkanDriverName', 'VulkanDriverNameWow', 'OpenCLDriverName', "
    u"'OpenCLDriverNameWow') { foreach ($v in $p.$n) "
    u"{ [pscustomobject]@{Key = 'Class'; Name = $n; Text = $v} } }; "
    u"foreach ($k in (Get-ChildItem -LiteralPath $s)) { if ('CopyToVmOverwrite', "
    u"'CopyToVmWhenNewer', 'CopyToVmOverwriteWow64', 'CopyToVmWhenNewerWow64' -contains "
    u"$k.PSChildName) { foreach ($n in $k.GetValueNames()) { foreach ($v in $k.GetValue($n)) "
    u"{ [pscustomobject]@{Key = $k.PSChildName; Name = $n; Text = $v} } } } })";
constexpr std::u16string_view kOutString = u" | Out-String -Width ";
constexpr std::u16string_view kSoftwareCall = u"Get-ItemProperty -LiteralPath $s";
constexpr std::u16string_view kChildCall = u"Get-ChildItem -LiteralPath $s";
constexpr std::string_view kClassKey = "HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Class\\";

constexpr const char* kRuntimeNames[] = {
    "UserModeDriverName", "UserModeDriverNameWow", "OpenGLDriverName", "OpenGLDriverNameWow",
    "VulkanDriverName",   "VulkanDriverNameWow",   "OpenCLDriverName", "OpenCLDriverNameWow"};
constexpr const char* kCopyToVmKeys[] = {"CopyToVmOverwrite", "CopyToVmWhenNewer",
                                         "CopyToVmOverwriteWow64", "CopyToVmWhenNewerWow64"};

std::u16string Folded(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) c = FoldCase(c);
  return out;
}

// The provider ignores a trailing separator: "...\Class\" is the Class key.
std::u16string KeyPath(std::u16string_view path) {
  while (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  return std::u16string(path);
}

bool IsBelow(std::u16string_view key, std::u16string_view path) {
  return key.size() > path.size() + 1 && key[path.size()] == u'\\' &&
         EqualsIgnoreCase(key.substr(0, path.size()), path);
}

// The host's keys: member names are key paths, letter case ignored; a key exists when it is
// listed or a longer path implies it.
class Keys {
 public:
  explicit Keys(const Json* registry) : registry_(registry) {}

  const Json* Values(std::u16string_view path) const {
    if (registry_ == nullptr) return nullptr;
    const std::u16string want = KeyPath(path);
    for (auto it = registry_->begin(); it != registry_->end(); ++it) {
      if (EqualsIgnoreCase(KeyPath(ToUtf16(it.key())), want)) return &it.value();
    }
    return nullptr;
  }

  bool Exists(std::u16string_view path) const {
    if (Values(path) != nullptr) return true;
    if (registry_ == nullptr) return false;
    const std::u16string want = KeyPath(path);
    for (auto it = registry_->begin(); it != registry_->end(); ++it) {
      if (IsBelow(KeyPath(ToUtf16(it.key())), want)) return true;
    }
    return false;
  }

  // The subkeys' names as first spelt, in the order the registry enumerates them: sorted,
  // letter case ignored.
  std::vector<std::u16string> Subkeys(std::u16string_view path) const {
    std::vector<std::u16string> names;
    if (registry_ == nullptr) return names;
    const std::u16string want = KeyPath(path);
    for (auto it = registry_->begin(); it != registry_->end(); ++it) {
      const std::u16string key = KeyPath(ToUtf16(it.key()));
      if (!IsBelow(key, want)) continue;
      const std::u16string_view rest = std::u16string_view(key).substr(want.size() + 1);
      const std::u16string name(rest.substr(0, rest.find(u'\\')));
      bool seen = false;
      for (const std::u16string& n : names) seen = seen || EqualsIgnoreCase(n, name);
      if (!seen) names.push_back(name);
    }
    std::stable_sort(
        names.begin(), names.end(),
        [](const std::u16string& a, const std::u16string& b) { return Folded(a) < Folded(b); });
    return names;
  }

 private:
  const Json* registry_;
};

// A value's data as the registry holds it: REG_SZ, REG_MULTI_SZ or REG_DWORD.
bool IsRegistryData(const Json& data) {
  if (data.is_string() || data.is_number_integer() || data.is_number_unsigned()) return true;
  if (!data.is_array()) return false;
  return std::all_of(data.begin(), data.end(), [](const Json& s) { return s.is_string(); });
}

std::string CheckRegistry(const Json* registry) {
  if (registry == nullptr || registry->is_null()) return "";
  if (!registry->is_object()) return "the host file's registry is no object of key paths";
  for (auto it = registry->begin(); it != registry->end(); ++it) {
    if (!it.value().is_object()) return "registry key " + it.key() + " is no object of values";
    for (auto v = it.value().begin(); v != it.value().end(); ++v) {
      if (!IsRegistryData(v.value())) {
        return "registry value " + it.key() + "\\" + v.key() +
               " is no string, list of strings or number";
      }
    }
  }
  return "";
}

// `foreach ($v in <data>)`: each string of a REG_MULTI_SZ, the one REG_SZ or REG_DWORD.
void AddRecords(const std::string& key, const std::string& name, const Json& data, Json* out) {
  auto add = [&](const Json& text) {
    Json record = Json::object();
    record["Key"] = key;
    record["Name"] = name;
    record["Text"] = text;
    out->push_back(std::move(record));
  };
  if (data.is_array()) {
    for (const Json& s : data) add(s);
  } else {
    add(data);
  }
}

// What `'...\Class\' + $e.Driver` makes of the value: an array's items joined by blanks.
std::string Concatenated(const Json& data) {
  if (data.is_string()) return data.get<std::string>();
  if (data.is_array()) {
    std::string out;
    for (const Json& s : data) out += (out.empty() ? "" : " ") + s.get<std::string>();
    return out;
  }
  return data.is_null() ? "" : data.dump();
}

// ErrorCategoryInfo's target text in Windows PowerShell: longer than 40 characters, its first
// and last 15 around "...".
std::string Ellipsized(std::u16string_view target) {
  if (target.size() <= 40) return ToUtf8(target);
  return ToUtf8(target.substr(0, 15)) + "..." + ToUtf8(target.substr(target.size() - 15));
}

ErrorRecord NotFound(const char* cmdlet, const char* command_class, std::u16string_view path,
                     Extent extent) {
  ErrorRecord r;
  r.invocation_name = cmdlet;
  r.message = "Cannot find path '" + ToUtf8(path) + "' because it does not exist.";
  r.extent = extent;
  r.category = "ObjectNotFound";
  r.target_name = Ellipsized(path);
  r.target_type = "String";
  r.activity = cmdlet;
  r.reason = "ItemNotFoundException";
  r.error_id = std::string("PathNotFound,") + command_class;
  return r;
}

Extent Find(std::u16string_view text, std::u16string_view what) {
  const std::size_t at = text.find(what);
  return at == std::u16string_view::npos ? Extent{} : Extent{at, at + what.size()};
}

ParseError Differs(std::size_t at, const char* message) {
  return ParseError{"HyperVSimUnsupportedSyntax", message, {at, at + 1}, false};
}

constexpr const char* kRegistryDiffers =
    "The simulated shell runs this registry query only as the tool writes it; the text differs "
    "here.";

}  // namespace

bool IsRegistryQuery(std::u16string_view text) { return text.substr(0, kHead.size()) == kHead; }

std::optional<ParseError> MatchFixedTail(std::u16string_view text, std::size_t pos,
                                         std::u16string_view tail, const char* message,
                                         std::optional<int>* width) {
  std::u16string_view rest = text.substr(pos);
  const std::size_t same = static_cast<std::size_t>(
      std::mismatch(rest.begin(), rest.end(), tail.begin(), tail.end()).first - rest.begin());
  if (same < tail.size()) return Differs(pos + same, message);
  rest.remove_prefix(tail.size());
  if (rest.empty()) return std::nullopt;
  const std::size_t after_tail = text.size() - rest.size();
  if (rest.substr(0, kOutString.size()) != kOutString) return Differs(after_tail, message);
  rest.remove_prefix(kOutString.size());
  int n = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] < u'0' || rest[i] > u'9' || n > 1000000) {
      return Differs(text.size() - rest.size() + i, message);
    }
    n = n * 10 + (rest[i] - u'0');
  }
  if (rest.empty() || n < 2) return Differs(text.size() - rest.size(), message);
  *width = n;
  return std::nullopt;
}

RegistryMatch MatchRegistryQuery(std::u16string_view text) {
  RegistryMatch match;
  std::size_t end = 0;
  match.error = ScanSingleQuotedLiteral(text, kHead.size(), &match.query.device_key, &end);
  if (match.error) return match;
  match.error = MatchFixedTail(text, end, kTail, kRegistryDiffers, &match.query.width);
  return match;
}

RegistryRun RunRegistryQuery(const RegistryQuery& query, Host& host, std::u16string_view text) {
  RegistryRun run;
  const Json* registry = Host::Find(host.doc(), "registry");
  run.setup_error = CheckRegistry(registry);
  if (!run.setup_error.empty()) return run;
  const Keys keys(registry && registry->is_object() ? registry : nullptr);

  // $e = Get-ItemProperty -LiteralPath '<device key>'
  const std::u16string& device_key = query.device_key.value;
  Json driver = nullptr;
  if (keys.Exists(device_key)) {
    if (const Json* values = keys.Values(device_key)) {
      if (const Json* d = Host::Find(*values, "Driver")) driver = *d;
    }
  } else {
    run.errors.push_back(
        NotFound("Get-ItemProperty", "Microsoft.PowerShell.Commands.GetItemPropertyCommand",
                 device_key, {kHead.find(u"Get-ItemProperty"), query.device_key.extent.end}));
  }
  // $s and $p
  const std::u16string software = ToUtf16(std::string(kClassKey) + Concatenated(driver));
  const bool software_exists = keys.Exists(software);
  const Json* software_values = software_exists ? keys.Values(software) : nullptr;
  if (!software_exists) {
    run.errors.push_back(NotFound("Get-ItemProperty",
                                  "Microsoft.PowerShell.Commands.GetItemPropertyCommand", software,
                                  Find(text, kSoftwareCall)));
  }
  Json records = Json::array();
  AddRecords("Enum", "Driver", driver, &records);
  if (software_values != nullptr) {
    for (const char* name : kRuntimeNames) {
      // Property names of the value object match in any letter case.
      if (const Json* data = Host::Find(*software_values, name))
        AddRecords("Class", name, *data, &records);
    }
  }
  if (software_exists) {
    for (const std::u16string& child : keys.Subkeys(software)) {
      bool wanted = false;
      for (const char* k : kCopyToVmKeys) wanted = wanted || EqualsIgnoreCase(ToUtf16(k), child);
      if (!wanted) continue;
      const Json* values = keys.Values(KeyPath(software) + u"\\" + child);
      if (values == nullptr) continue;  // a key implied by its own subkeys has no values
      for (auto it = values->begin(); it != values->end(); ++it) {
        AddRecords(ToUtf8(child), it.key(), it.value(), &records);
      }
    }
  } else {
    run.errors.push_back(NotFound("Get-ChildItem",
                                  "Microsoft.PowerShell.Commands.GetChildItemCommand", software,
                                  Find(text, kChildCall)));
  }

  std::vector<PsItem> items;
  items.push_back(PsItem::String(ConvertValueToJson(records, 4, false)));
  if (query.width) {
    std::string formatted = OutString(items, *query.width);
    items.clear();
    items.push_back(PsItem::String(std::move(formatted)));
  }
  for (const PsItem& item : items) run.output += item.text + "\r\n";
  return run;
}

Json DescribeRegistryQuery(const RegistryQuery& query, std::u16string_view text) {
  const Literal& l = query.device_key;
  const std::string literal = ToUtf8(text.substr(l.extent.start, l.extent.end - l.extent.start));
  Json item = Json::object();
  item["kind"] = LiteralKindName(l.kind);
  item["value"] = ToUtf8(l.value);
  item["literal"] = literal;
  Json parameter = Json::object();
  parameter["name"] = "LiteralPath";
  parameter["typed"] = "LiteralPath";
  parameter["value"] = ToUtf8(l.value);
  parameter["literal"] = literal;
  parameter["items"] = Json::array({item});
  Json command = Json::object();
  command["cmdlet"] = "Get-ItemProperty";
  command["typed"] = "Get-ItemProperty";
  command["parameters"] = Json::array({parameter});
  command["registryQuery"] = true;
  return Json::array({command});
}

}  // namespace hvsim
