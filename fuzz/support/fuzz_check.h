// Checks that end a fuzzing run with a message; libFuzzer then keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tessivar::fuzz {

// The text with every byte outside printable ASCII written as \xHH, so that a report shows
// exactly what differed.
inline std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

[[noreturn]] inline void CheckFailed(const char* file, int line, const char* what,
                                     const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "%s\n", detail.c_str());
  std::abort();
}

}  // namespace tessivar::fuzz

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) ::tessivar::fuzz::CheckFailed(__FILE__, __LINE__, #condition, {}); \
  } while (false)

// Two texts that must be equal; both are shown escaped when they are not.
#define FUZZ_CHECK_TEXT(actual, expected)                                                       \
  do {                                                                                          \
    /* References keep temporaries alive for the whole check. */                                \
    const auto& fuzz_actual_ref_ = (actual);                                                    \
    const auto& fuzz_expected_ref_ = (expected);                                                \
    const std::string_view fuzz_actual_ = fuzz_actual_ref_;                                     \
    const std::string_view fuzz_expected_ = fuzz_expected_ref_;                                 \
    if (fuzz_actual_ != fuzz_expected_) {                                                       \
      ::tessivar::fuzz::CheckFailed(__FILE__, __LINE__, #actual " == " #expected,               \
                                    "  actual:   \"" + ::tessivar::fuzz::Escape(fuzz_actual_) + \
                                        "\"\n  expected: \"" +                                  \
                                        ::tessivar::fuzz::Escape(fuzz_expected_) + "\"");       \
    }                                                                                           \
  } while (false)
