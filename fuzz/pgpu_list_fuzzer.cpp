// Fuzzes the partitionable GPU list parser and the linking against a model of their rules.
// The input is the list text, then optionally a NUL byte and adapter device IDs, one a line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "inventory/pgpu_query.h"
#include "support/fuzz_check.h"
#include "support/reference_text.h"

namespace tessivar::fuzz {
namespace {

using inventory::PGpuInfo;

constexpr const auto& kTextFields = inventory::kPGpuTextFields;
constexpr std::size_t kFieldCount = std::size(kTextFields);

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, lf));
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// The non-blank lines, trimmed: the only text that a field can be made of.
std::vector<std::string_view> TrimmedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (const std::string_view line : SplitLines(text)) {
    const std::string_view trimmed = TrimWhiteSpace(line);
    if (!trimmed.empty()) lines.push_back(trimmed);
  }
  return lines;
}

int FieldIndex(std::string_view key) {
  for (std::size_t i = 1; i < kFieldCount; ++i) {
    if (kTextFields[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

// The list text read by the rules, each record as its 26 texts. A line without a colon after
// a Name line extends that Name (the reading this system chose).
std::vector<std::vector<std::string>> Model(const std::vector<std::string_view>& lines) {
  std::vector<std::vector<std::string>> records;
  std::string key;
  std::string value;
  bool named = false;
  for (const std::string_view line : lines) {
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      key = TrimWhiteSpace(line.substr(0, colon));
      value = TrimWhiteSpace(line.substr(colon + 1));
      if (key == "Name") {
        records.emplace_back(kFieldCount);
        records.back()[0] = value;
        named = !value.empty();
        continue;
      }
    } else {
      value += line;
      if (key == "Name") {
        records.back()[0] = value;
        named = !value.empty();
        continue;
      }
    }
    const int field = FieldIndex(key);
    if (named && field > 0) records.back()[static_cast<std::size_t>(field)] = value;
  }
  return records;
}

std::size_t NameLines(const std::vector<std::string_view>& lines) {
  std::size_t count = 0;
  for (const std::string_view line : lines) {
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && TrimWhiteSpace(line.substr(0, colon)) == "Name") {
      ++count;
    }
  }
  return count;
}

void CheckParse(std::string_view text, const std::vector<PGpuInfo>& gpus) {
  const std::vector<std::string_view> lines = TrimmedLines(text);
  std::string joined;
  for (const std::string_view line : lines) joined += line;

  const bool valid_utf8 = SanitizeUtf8(text) == text;
  FUZZ_CHECK(gpus.size() == NameLines(lines));
  const std::vector<std::vector<std::string>> model = Model(lines);
  FUZZ_CHECK(gpus.size() == model.size());
  for (std::size_t r = 0; r < gpus.size(); ++r) {
    const PGpuInfo& gpu = gpus[r];
    FUZZ_CHECK(gpu.GpuInfo == nullptr);
    for (std::size_t f = 0; f < kFieldCount; ++f) {
      const std::string& field = gpu.*kTextFields[f].member;
      FUZZ_CHECK_TEXT(field, model[r][f]);
      // A field is made of trimmed pieces of consecutive non-blank lines.
      if (!field.empty()) FUZZ_CHECK(joined.find(field) != std::string::npos);
      FUZZ_CHECK(field.find('\n') == std::string::npos);
      // Pieces of invalid UTF-8 joined can spell a blank at the seam (E2 + 80 A8 is U+2028),
      // so only fields of valid text must come out trimmed.
      if (valid_utf8) {
        FUZZ_CHECK(TrimWhiteSpace(field).size() == field.size());
      }
      // No line sets a field of a record whose Name is empty.
      if (gpu.Name.empty()) FUZZ_CHECK(field.empty());
    }
  }
}

std::string LowerAscii(std::string_view text) { return AsciiLower(text); }

void CheckLinks(std::vector<PGpuInfo>& gpus, std::string_view ids) {
  std::vector<inventory::GpuInfo> adapters;
  for (const std::string_view id : SplitLines(ids))
    adapters.push_back({"adapter", std::string(id), ""});
  inventory::LinkPGpus(gpus, adapters, &LowerAscii);
  for (const PGpuInfo& gpu : gpus) {
    const inventory::GpuInfo* expected = nullptr;
    const std::string name = AsciiLower(gpu.Name);
    for (const inventory::GpuInfo& adapter : adapters) {
      std::string id = AsciiLower(adapter.PNPDeviceID);
      for (char& c : id) {
        if (c == '\\') c = '#';
      }
      if (!id.empty() && name.find(id) != std::string::npos) expected = &adapter;
    }
    FUZZ_CHECK(gpu.GpuInfo == expected);
  }
}

}  // namespace
}  // namespace tessivar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string list(input.substr(0, nul));
  std::vector<tessivar::inventory::PGpuInfo> gpus = tessivar::inventory::ParsePGpuList(list);
  tessivar::fuzz::CheckParse(list, gpus);
  if (nul != std::string_view::npos) tessivar::fuzz::CheckLinks(gpus, input.substr(nul + 1));
  return 0;
}
