// Fuzzes the command-line parser (the input cut at NUL bytes into arguments) against the rules
// that hold whatever the arguments, and the JSON writer: every string it writes, and a document
// of what was parsed, read back by an independent reader (nlohmann-json) as the same text.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "cmd/arguments.h"
#include "json/json_writer.h"
#include "support/fuzz_check.h"

namespace tessivar::fuzz {
namespace {

// True when value is one whole argument or the text after the first '=' of one. For "--gpu=A=B"
// that text is "A=B", so "A=B" matches but "B" does not; neither form shows which argument held
// the value.
bool IsArgument(const std::vector<std::string>& args, const std::string& value) {
  for (const std::string& arg : args) {
    if (arg == value) return true;
    const std::size_t equals = arg.find('=');
    if (equals != std::string::npos && arg.substr(equals + 1) == value) return true;
  }
  return false;
}

// Checks what must hold for any input: an error carries a message, and every field set on the
// invocation belongs to a command that takes it and comes from the arguments.
void CheckParse(const std::vector<std::string>& args) {
  const cmd::ParsedArguments parsed = cmd::ParseArguments(args);
  const cmd::Invocation& inv = parsed.invocation;
  // An empty vector must give the menus, and the check below lets the menus come from nothing
  // else.
  if (args.empty()) FUZZ_CHECK(!parsed.error && inv.command == cmd::Command::kMenus);
  if (parsed.error) {
    FUZZ_CHECK(!parsed.error->empty());
    return;
  }
  FUZZ_CHECK(inv.command != cmd::Command::kMenus || args.empty());
  // A machine name is expected exactly when this is true, so the check after it fails both for a
  // missing name and for a stray one.
  const bool names_machine =
      (inv.command == cmd::Command::kEnable || inv.command == cmd::Command::kDisable ||
       inv.command == cmd::Command::kUpdate) &&
      !inv.all;
  if (inv.all) FUZZ_CHECK(inv.command == cmd::Command::kUpdate && !inv.gpu && !inv.partition);
  FUZZ_CHECK(names_machine == !inv.machine.empty());
  if (names_machine) FUZZ_CHECK(IsArgument(args, inv.machine));
  if (inv.gpu) {
    FUZZ_CHECK(!inv.gpu->empty() && IsArgument(args, *inv.gpu));
    FUZZ_CHECK(inv.command == cmd::Command::kEnable || inv.command == cmd::Command::kUpdate);
  }
  if (inv.partition) {
    FUZZ_CHECK(*inv.partition >= 1 && inv.command == cmd::Command::kUpdate);
  }
}

void CheckJson(const std::vector<std::string>& args) {
  json::JsonWriter writer;
  writer.BeginObject().Key("args").BeginArray();
  for (const std::string& arg : args) writer.String(arg);
  writer.EndArray().Key("n").Number(static_cast<std::int64_t>(args.size())).EndObject();
  const std::string text = writer.Take();
  // Parsed with exceptions off, so malformed text gives a discarded value that is reported instead
  // of thrown.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) CheckFailed(__FILE__, __LINE__, "the document parses", Escape(text));
  FUZZ_CHECK(doc["n"] == args.size() && doc["args"].size() == args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Compared with SanitizeUtf8 of the argument, not its raw bytes, since invalid UTF-8 cannot
    // read back unchanged.
    if (doc["args"][i].get<std::string>() != SanitizeUtf8(args[i])) {
      CheckFailed(
          __FILE__, __LINE__, "a string reads back as its valid UTF-8 text",
          "  in: \"" + Escape(args[i]) + "\"\n  written: " + Escape(json::JsonString(args[i])));
    }
  }
  // --ascii's form: ASCII alone, and the same document.
  const std::string ascii = json::EscapeNonAscii(text);
  for (const char c : ascii) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
  // The escaped text must read back as a document equal to the first, not merely parse.
  if (nlohmann::json::parse(ascii, nullptr, false) != doc) {
    CheckFailed(__FILE__, __LINE__, "the ASCII document is the same document", Escape(ascii));
  }
}

}  // namespace
}  // namespace tessivar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  // An empty input gives no arguments; any other gives one more argument than it has NUL bytes, so
  // "a\0" gives {"a", ""}.
  if (!input.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = input.find('\0', start);
      // With no NUL left, end is npos, and substr clamps the oversized length to the rest of the
      // input.
      args.emplace_back(input.substr(start, end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  tessivar::fuzz::CheckParse(args);
  tessivar::fuzz::CheckJson(args);
  return 0;
}
