// The decoding of the machines' overview query.
#include "inventory/overview_query.h"

#include <charconv>

#include "base/unicode.h"
#include "inventory/json_reader.h"

namespace tessivar::inventory {
namespace {

Error Unreadable(std::string message) { return Error{"json: " + std::move(message)}; }

Result<MachineRecord> ReadMachine(const JsonValue& object) {
  if (object.kind != JsonKind::kObject) return Unreadable("a machine is no object");
  MachineRecord m;
  const JsonValue* name = FindMember(object, "Name");
  const JsonValue* state = FindMember(object, "State");
  const JsonValue* adapters = FindMember(object, "GpuPartitionAdapters");
  const JsonValue* drives = FindMember(object, "HardDrives");
  const JsonValue* pass_through = FindMember(object, "PassThroughDrives");
  // A member left out is no answer: never read it as "no adapter" or "no disk".
  if (name == nullptr || state == nullptr || adapters == nullptr || drives == nullptr ||
      pass_through == nullptr) {
    return Unreadable("a property of a machine is missing");
  }
  if (name->kind != JsonKind::kString) return Unreadable("a machine's Name is no text");
  m.Vm.Name = name->text;
  const char* first = state->text.data();
  const char* last = first + state->text.size();
  const auto [end, ec] = std::from_chars(first, last, m.Vm.State);
  if (state->kind != JsonKind::kNumber || ec != std::errc() || end != last) {
    return Unreadable("a machine's State is no whole number");
  }
  // An adapter without an instance path is still an adapter (its GPU unknown); a drive without
  // a path has nothing to read.
  if (Status s = ReadTextList(*adapters, "GpuPartitionAdapters", &m.GpuPartitionAdapters,
                              NullElement::kEmptyText);
      !s) {
    return s.error();
  }
  if (Status s = ReadTextList(*drives, "HardDrives", &m.HardDrives, NullElement::kSkipped); !s) {
    return s.error();
  }
  if (Status s = ReadTextList(*pass_through, "PassThroughDrives", &m.PassThroughDrives,
                              NullElement::kSkipped);
      !s) {
    return s.error();
  }
  return m;
}

}  // namespace

Result<std::vector<MachineRecord>> DecodeMachines(std::string_view output) {
  std::vector<MachineRecord> out;
  std::string_view text = output;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (TrimBlanks(text).empty()) return out;
  Result<JsonValue> parsed = ParseShellJson(output);
  if (!parsed.ok()) return parsed.error();
  if (parsed->kind != JsonKind::kArray) {
    Result<MachineRecord> one = ReadMachine(*parsed);
    if (!one.ok()) return one.error();
    out.push_back(std::move(*one));
    return out;
  }
  for (const JsonValue& item : parsed->items) {
    if (item.kind == JsonKind::kNull) continue;
    Result<MachineRecord> m = ReadMachine(item);
    if (!m.ok()) return m.error();
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace tessivar::inventory
