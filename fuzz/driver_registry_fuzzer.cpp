// Fuzzes the registry answer's decoding: no crash, only well-formed declarations come out, and
// what comes out reads the same when written again as an answer of our command.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "inventory/driver_registry.h"
#include "support/fuzz_check.h"

namespace tessivar::fuzz {
namespace {

std::string JsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20) {
      out += "\\u00";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::string Record(std::string_view key, std::string_view name, std::string_view text) {
  return "{\"Key\": " + JsonString(key) + ", \"Name\": " + JsonString(name) +
         ", \"Text\": " + JsonString(text) + "}";
}

// The decoded declarations as the command would have written them.
std::string Answer(const inventory::DriverRegistry& r) {
  std::string out = "[" + Record("Enum", "Driver", r.Driver);
  for (const std::string& file : r.RuntimeFiles)
    out += "," + Record("Class", "OpenGLDriverName", file);
  std::size_t n = 0;
  for (const inventory::CopyToVmFile& f : r.CopyToVm) {
    const std::string key = f.Wow64 ? "CopyToVmOverwriteWow64" : "CopyToVmOverwrite";
    const std::string name = std::to_string(n++);
    out += "," + Record(key, name, f.Source);
    if (!f.Target.empty()) out += "," + Record(key, name, f.Target);
  }
  return out + "]";
}

std::string Show(const inventory::DriverRegistry& r) {
  std::string out = r.Driver + "|";
  for (const std::string& f : r.RuntimeFiles) out += f + "|";
  for (const inventory::CopyToVmFile& f : r.CopyToVm) {
    out += f.Source + ">" + f.Target + (f.Wow64 ? "w|" : "|");
  }
  return out;
}

}  // namespace
}  // namespace tessivar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fuzz = tessivar::fuzz;
  namespace inventory = tessivar::inventory;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const tessivar::Result<inventory::DriverRegistry> r = inventory::DecodeDriverRegistry(input);
  // A byte-order mark and blanks around the answer change nothing. One mark only: an answer
  // that has its own keeps it, as the shell writes at most one.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  const std::string body = input.substr(input.compare(0, kBom.size(), kBom) == 0 ? kBom.size() : 0);
  const tessivar::Result<inventory::DriverRegistry> wrapped =
      inventory::DecodeDriverRegistry(std::string(kBom) + " \r\n" + body + "\r\n\r\n");
  FUZZ_CHECK(r.ok() == wrapped.ok());
  if (!r.ok()) return 0;
  FUZZ_CHECK_TEXT(fuzz::Show(*wrapped), fuzz::Show(*r));
  FUZZ_CHECK(r->Driver.size() == inventory::kDisplayClassGuid.size() + 5);
  for (const std::string& file : r->RuntimeFiles) FUZZ_CHECK(!file.empty());
  for (const inventory::CopyToVmFile& f : r->CopyToVm) FUZZ_CHECK(!f.Source.empty());
  const tessivar::Result<inventory::DriverRegistry> again =
      inventory::DecodeDriverRegistry(fuzz::Answer(*r));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK_TEXT(fuzz::Show(*again), fuzz::Show(*r));
  return 0;
}
