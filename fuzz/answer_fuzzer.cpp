// Fuzzes the menus' answer parser against a reference reading of the answer rules, on the
// input as one line and on the lines that the line reader cuts from it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/answer.h"
#include "cmd/line_reader.h"
#include "support/fake_console.h"
#include "support/fuzz_check.h"
#include "support/reference_text.h"

namespace tessivar::fuzz {
namespace {

// Blanks trimmed; an optional sign, then ASCII digits alone; the value compared as digits
// with the bounds of the signed 64-bit range.
std::optional<std::int64_t> ReferenceAnswer(std::string_view line) {
  std::string_view text = TrimWhiteSpace(line);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t first = text.find_first_not_of('0');
  const std::string_view digits = first == std::string_view::npos ? "0" : text.substr(first);
  const std::string_view bound = negative ? "9223372036854775808" : "9223372036854775807";
  if (digits.size() > bound.size() || (digits.size() == bound.size() && digits > bound)) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  for (const char c : digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

void CheckAnswer(std::string_view line) {
  const std::optional<std::int64_t> got = cmd::ParseAnswer(line);
  const std::optional<std::int64_t> expected = ReferenceAnswer(line);
  if (got != expected) {
    CheckFailed(__FILE__, __LINE__, "ParseAnswer(line) == ReferenceAnswer(line)",
                "  line: \"" + Escape(line) + "\"\n  got " +
                    (got ? std::to_string(*got) : "nothing") + ", expected " +
                    (expected ? std::to_string(*expected) : "nothing"));
  }
}

// The reader hands out every byte once, in order, in lines that end at each line feed,
// whatever the size of the reads behind it.
void CheckLines(std::string_view input, std::size_t chunk) {
  testing::FakeConsole console{std::string(input), chunk};
  cmd::LineReader reader(console);
  std::string seen;
  for (;;) {
    cmd::LineReader::Line line = reader.ReadLine();
    seen += line.text;
    const std::size_t lf = line.text.find('\n');
    if (line.ended) {
      FUZZ_CHECK(lf == std::string::npos);
      FUZZ_CHECK_TEXT(seen, input);
      FUZZ_CHECK(reader.ReadLine().text.empty());
      if (!line.text.empty()) CheckAnswer(line.text);
      return;
    }
    FUZZ_CHECK(lf == line.text.size() - 1);
    CheckAnswer(line.text);
  }
}

}  // namespace
}  // namespace tessivar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  tessivar::fuzz::CheckAnswer(input);
  // Reads of a size taken from the input, and reads of the reader's whole buffer.
  const std::size_t chunk = size == 0 ? 1 : 1 + static_cast<std::size_t>(data[0] % 64);
  tessivar::fuzz::CheckLines(input, chunk);
  tessivar::fuzz::CheckLines(input, tessivar::cmd::LineReader::kBufferSize);
  return 0;
}
