// The virtual machine and display adapter queries: ConvertTo-Json output decoded into records.
#include "inventory/vm_gpu_query.h"

#include <charconv>
#include <span>
#include <string>

#include "base/unicode.h"
#include "inventory/json_reader.h"

namespace tessivar::inventory {
namespace {

// One record field and the JSON key that fills it: either a text or the one integer.
template <typename Record>
struct Field {
  std::string_view key;
  std::string Record::*text = nullptr;
  std::int64_t Record::*number = nullptr;
};

constexpr Field<VmInfo> kVmFields[] = {
    {"Name", &VmInfo::Name, nullptr},
    {"State", nullptr, &VmInfo::State},
};

constexpr Field<GpuInfo> kGpuFields[] = {
    {"Name", &GpuInfo::Name, nullptr},
    {"PNPDeviceID", &GpuInfo::PNPDeviceID, nullptr},
    {"InstalledDisplayDrivers", &GpuInfo::InstalledDisplayDrivers, nullptr},
};

// The field for a key: the exact key first, then the same key in other letter case.
template <typename Record>
const Field<Record>* FindField(std::span<const Field<Record>> fields, std::string_view key) {
  for (const Field<Record>& field : fields) {
    if (field.key == key) return &field;
  }
  for (const Field<Record>& field : fields) {
    if (EqualsIgnoringAsciiCase(field.key, key)) return &field;
  }
  return nullptr;
}

std::string KindName(const JsonValue& value) {
  switch (value.kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kFalse:
    case JsonKind::kTrue:
      return "bool";
    case JsonKind::kNumber:
      return "number";
    case JsonKind::kString:
      return "string";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kObject:
      return "object";
  }
  return "value";
}

// A whole number in the signed 64-bit range, judged from the number's own text: 3.0, 3e0 and
// 1e2 are not whole numbers here even though their values are.
bool ToInt64(const JsonValue& value, std::int64_t* out) {
  if (value.kind != JsonKind::kNumber) return false;
  const char* first = value.text.data();
  const char* last = first + value.text.size();
  std::int64_t parsed = 0;
  const auto [end, ec] = std::from_chars(first, last, parsed);
  if (ec != std::errc() || end != last) return false;
  *out = parsed;
  return true;
}

// Keeps the first mismatch only: decoding goes on, but the first fault is the one reported.
class Mismatches {
 public:
  void Add(std::string message) {
    if (!first_) first_ = Error{"json: " + std::move(message)};
  }
  bool empty() const { return !first_.has_value(); }
  std::optional<Error> first() && { return std::move(first_); }

 private:
  std::optional<Error> first_;
};

template <typename Record>
void DecodeMember(JsonMember& member, std::span<const Field<Record>> fields,
                  std::string_view type_name, Record* record, Mismatches* mismatches) {
  const Field<Record>* field = FindField(fields, member.key);
  if (field == nullptr) return;
  JsonValue& value = member.value;
  if (value.kind == JsonKind::kNull) return;  // null leaves the field as it was
  std::string found = KindName(value);
  std::string_view expected;
  if (field->text != nullptr) {
    if (value.kind == JsonKind::kString) {
      record->*(field->text) = std::move(value.text);
      return;
    }
    expected = "string";
  } else {
    if (ToInt64(value, &(record->*(field->number)))) return;
    if (value.kind == JsonKind::kNumber) found += " " + value.text;
    expected = "int64";
  }
  mismatches->Add("cannot decode " + found + " into field " + std::string(type_name) + "." +
                  std::string(field->key) + " of type " + std::string(expected));
}

// Decodes one value into `record`. Null leaves the record as it is; any other kind than an
// object leaves it as it is and is a mismatch.
template <typename Record>
void DecodeRecord(JsonValue& value, std::span<const Field<Record>> fields,
                  std::string_view type_name, Record* record, Mismatches* mismatches) {
  if (value.kind == JsonKind::kNull) return;
  if (value.kind != JsonKind::kObject) {
    mismatches->Add("cannot decode " + KindName(value) + " into value of type " +
                    std::string(type_name));
    return;
  }
  for (JsonMember& member : value.members) {
    DecodeMember(member, fields, type_name, record, mismatches);
  }
}

template <typename Record>
QueryResult<Record> DecodeList(std::string_view output, std::span<const Field<Record>> fields,
                               std::string_view type_name) {
  QueryResult<Record> result;
  // Offsets in syntax errors count from the start of the output as the shell wrote it.
  Result<JsonValue> parsed = ParseShellJson(output);
  if (!parsed.ok()) {
    result.error = parsed.error();
    return result;
  }
  Mismatches mismatches;
  JsonValue& root = parsed.value();
  // Parsed whole, the text began with "[" exactly when its value is an array.
  if (root.kind == JsonKind::kArray) {
    result.items.reserve(root.items.size());
    for (JsonValue& element : root.items) {
      // A null element is skipped rather than failing the whole list: it describes nothing,
      // and the lists hold records only.
      if (element.kind == JsonKind::kNull) continue;
      DecodeRecord(element, fields, type_name, &result.items.emplace_back(), &mismatches);
    }
  } else {
    Record record;
    DecodeRecord(root, fields, type_name, &record, &mismatches);
    // The one-object form has nothing to show beside an error.
    if (mismatches.empty()) result.items.push_back(std::move(record));
  }
  result.error = std::move(mismatches).first();
  return result;
}

}  // namespace

VmList DecodeVmList(std::string_view output) {
  return DecodeList<VmInfo>(output, kVmFields, "VmInfo");
}

GpuList DecodeGpuList(std::string_view output) {
  return DecodeList<GpuInfo>(output, kGpuFields, "GpuInfo");
}

bool NameIsShared(const std::vector<VmInfo>& vms, const VmInfo& vm, LowerCaseFunction lower) {
  const std::string name = lower(vm.Name);
  for (const VmInfo& other : vms) {
    if (&other != &vm && lower(other.Name) == name) return true;
  }
  return false;
}

VmList GetVmList(Shell& shell) {
  ShellResult run = shell.Run(kVmListCommand, 0);
  if (run.error) return {{}, std::move(run.error)};
  return DecodeVmList(run.output);
}

GpuList GetGpuList(Shell& shell) {
  ShellResult run = shell.Run(kGpuListCommand, 0);
  if (run.error) return {{}, std::move(run.error)};
  return DecodeGpuList(run.output);
}

}  // namespace tessivar::inventory
