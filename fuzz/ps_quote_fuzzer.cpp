// Fuzzes PsQuote and the command texts built with it: each value, read back by the simulated
// shell's tokenizer, is one single-quoted literal whose value is the value itself (for -VMName,
// the pattern that selects exactly the machine of that name).
// The input is the machine name, then NUL-separated the instance path and the twelve
// resource values of a GPU.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "inventory/powershell.h"
#include "operations/disable_pgpu.h"
#include "operations/enable_pgpu.h"
#include "parser.h"
#include "support/fuzz_check.h"
#include "support/reference_text.h"
#include "text.h"

namespace tessivar::fuzz {
namespace {

// U+0027 and U+2018 to U+201B in UTF-8.
constexpr std::string_view kQuoteMarks[] = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A",
                                            "\xE2\x80\x9B"};

std::string_view MarkAt(std::string_view text, std::size_t i) {
  for (const std::string_view mark : kQuoteMarks) {
    if (text.substr(i, mark.size()) == mark) return mark;
  }
  return {};
}

// The literal's value read byte by byte, so that invalid UTF-8 is covered too: within the
// outer quotes every mark must come doubled as itself.
std::optional<std::string> Unquote(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'') return std::nullopt;
  const std::string_view body = literal.substr(1, literal.size() - 2);
  std::string value;
  for (std::size_t i = 0; i < body.size();) {
    const std::string_view mark = MarkAt(body, i);
    if (mark.empty()) {
      value.push_back(body[i++]);
      continue;
    }
    if (body.substr(i + mark.size(), mark.size()) != mark) return std::nullopt;
    value += mark;
    i += 2 * mark.size();
  }
  return value;
}

// Each parameter of a parsed command with the literal after it, when one follows.
struct Parameter {
  std::u16string name;
  const hvsim::Literal* value = nullptr;
};

std::vector<Parameter> Parameters(const hvsim::Command& command) {
  std::vector<Parameter> parameters;
  for (std::size_t i = 0; i < command.elements.size(); ++i) {
    const hvsim::Element& element = command.elements[i];
    FUZZ_CHECK(element.is_parameter);
    Parameter parameter{element.name, nullptr};
    if (element.colon) {
      // -Name:'value', the form a value that the parser would take for a token of its own takes.
      FUZZ_CHECK(element.argument.items.size() == 1);
      parameter.value = &element.argument.items[0];
    } else if (i + 1 < command.elements.size() && !command.elements[i + 1].is_parameter) {
      const hvsim::Argument& argument = command.elements[++i].argument;
      FUZZ_CHECK(argument.items.size() == 1);
      parameter.value = &argument.items[0];
    }
    parameters.push_back(std::move(parameter));
  }
  return parameters;
}

// What one parameter must read back as: a single-quoted value, or another kind of literal,
// or nothing.
struct Expected {
  std::u16string name;
  std::optional<std::string> quoted;
  std::optional<hvsim::LiteralKind> bare_kind;
};

void CheckCommand(const std::string& text, std::u16string_view cmdlet,
                  const std::vector<Expected>& expected) {
  const std::u16string text16 = hvsim::ToUtf16(text);
  const hvsim::ParseResult parsed = hvsim::ParseCommandText(text16);
  if (parsed.error) {
    CheckFailed(__FILE__, __LINE__, "the command text parses",
                "  text: \"" + Escape(text) + "\"\n  error: " + parsed.error->error_id + ": " +
                    parsed.error->message);
  }
  FUZZ_CHECK(parsed.pipeline.size() == 1);
  const hvsim::Command& command = parsed.pipeline[0];
  FUZZ_CHECK(command.name == cmdlet);
  FUZZ_CHECK(command.extent.end == text16.size());
  const std::vector<Parameter> parameters = Parameters(command);
  FUZZ_CHECK(parameters.size() == expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    FUZZ_CHECK(parameters[i].name == expected[i].name);
    const hvsim::Literal* value = parameters[i].value;
    if (expected[i].quoted) {
      FUZZ_CHECK(value != nullptr);
      FUZZ_CHECK(value->kind == hvsim::LiteralKind::kSingleQuoted);
      if (value->value != Utf8ToUtf16(*expected[i].quoted)) {
        CheckFailed(__FILE__, __LINE__, "the literal reads back as the value",
                    "  text: \"" + Escape(text) + "\"\n  value: \"" + Escape(*expected[i].quoted) +
                        "\"\n  read back: \"" + Escape(hvsim::ToUtf8(value->value)) + "\"");
      }
    } else if (expected[i].bare_kind) {
      FUZZ_CHECK(value != nullptr && value->kind == *expected[i].bare_kind);
    } else {
      FUZZ_CHECK(value == nullptr);
    }
  }
}

std::vector<std::string> SplitAtNul(std::string_view input) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t nul = input.find('\0');
    pieces.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) return pieces;
    input.remove_prefix(nul + 1);
  }
}

// Whether -VMName with this value takes the machine of that name, by the simulated shell's rule.
bool SelectsMachine(const std::string& pattern, const std::string& machine) {
  const std::u16string p = hvsim::ToUtf16(pattern);
  const std::u16string m = hvsim::ToUtf16(machine);
  return hvsim::HasWildcards(p) ? hvsim::WildcardMatch(p, m) : hvsim::EqualsIgnoreCase(p, m);
}

void CheckEnableCommands(const std::vector<std::string>& pieces) {
  inventory::VmInfo vm{pieces[0], inventory::kStateOff};
  inventory::PGpuInfo gpu;
  gpu.Name = pieces.size() > 1 ? pieces[1] : "";
  std::string* const resources[] = {
      &gpu.MinPartitionVRAM,    &gpu.MaxPartitionVRAM,    &gpu.OptimalPartitionVRAM,
      &gpu.MinPartitionEncode,  &gpu.MaxPartitionEncode,  &gpu.OptimalPartitionEncode,
      &gpu.MinPartitionDecode,  &gpu.MaxPartitionDecode,  &gpu.OptimalPartitionDecode,
      &gpu.MinPartitionCompute, &gpu.MaxPartitionCompute, &gpu.OptimalPartitionCompute};
  constexpr std::u16string_view kResourceNames[] = {
      u"MinPartitionVRAM",    u"MaxPartitionVRAM",    u"OptimalPartitionVRAM",
      u"MinPartitionEncode",  u"MaxPartitionEncode",  u"OptimalPartitionEncode",
      u"MinPartitionDecode",  u"MaxPartitionDecode",  u"OptimalPartitionDecode",
      u"MinPartitionCompute", u"MaxPartitionCompute", u"OptimalPartitionCompute"};
  for (std::size_t i = 0; i < std::size(resources) && i + 2 < pieces.size(); ++i) {
    *resources[i] = pieces[i + 2];
  }

  const std::array<std::string, 6> commands = operations::EnableCommands(vm, gpu);
  FUZZ_CHECK_TEXT(commands[0], operations::RemoveAdapterCommand(vm));
  // -VMName is a wildcard pattern: the literal holds the pattern of the name, which must
  // select, as Hyper-V selects by name, the machine itself and no machine of another name.
  const std::string pattern = inventory::VmNamePattern(vm.Name);
  FUZZ_CHECK(SelectsMachine(pattern, vm.Name));
  if (pieces.size() > 1) {
    FUZZ_CHECK(SelectsMachine(pattern, pieces[1]) ==
               hvsim::EqualsIgnoreCase(hvsim::ToUtf16(vm.Name), hvsim::ToUtf16(pieces[1])));
  }
  const Expected name{u"VMName", pattern, std::nullopt};
  CheckCommand(commands[0], u"Remove-VMGpuPartitionAdapter", {name});
  CheckCommand(commands[1], u"Add-VMGpuPartitionAdapter",
               {name, {u"InstancePath", gpu.Name, std::nullopt}});
  std::vector<Expected> configure = {name};
  for (std::size_t i = 0; i < std::size(resources); ++i) {
    // An empty value is written as nothing, so that the shell refuses the command itself.
    std::optional<std::string> value;
    if (!resources[i]->empty()) value = *resources[i];
    configure.push_back({std::u16string(kResourceNames[i]), value, std::nullopt});
  }
  CheckCommand(commands[2], u"Set-VMGpuPartitionAdapter", configure);
  CheckCommand(commands[3], u"Set-VM",
               {{u"GuestControlledCacheTypes", std::nullopt, hvsim::LiteralKind::kVariable}, name});
  CheckCommand(commands[4], u"Set-VM",
               {{u"LowMemoryMappedIoSpace", std::nullopt, hvsim::LiteralKind::kNumber}, name});
  CheckCommand(commands[5], u"Set-VM",
               {{u"HighMemoryMappedIoSpace", std::nullopt, hvsim::LiteralKind::kNumber}, name});
}

}  // namespace
}  // namespace tessivar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fuzz = tessivar::fuzz;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = tessivar::inventory::PsQuote(input);
  const std::optional<std::string> unquoted = fuzz::Unquote(quoted);
  FUZZ_CHECK(unquoted.has_value());
  FUZZ_CHECK_TEXT(*unquoted, input);
  // The simulated shell reads UTF-16, as PowerShell does: only well-formed UTF-8 has a UTF-16
  // form that gives the same bytes back.
  if (!fuzz::IsValidUtf8(input)) return 0;
  fuzz::CheckCommand("Get-VM -Name " + quoted, u"Get-VM", {{u"Name", input, std::nullopt}});
  fuzz::CheckEnableCommands(fuzz::SplitAtNul(input));
  return 0;
}
