// Tests of the menus' answer parser.
#include "cmd/answer.h"

#include <gtest/gtest.h>

#include <string>

namespace tessivar::cmd {
namespace {

struct Case {
  std::string in;
  std::optional<std::int64_t> out;
};

TEST(AnswerTest, Table) {
  const Case cases[] = {
      {"2", 2},
      {"  2  ", 2},
      {"02", 2},
      {"+2", 2},
      {"\xE3\x80\x80" "2", 2},        // full-width space
      {"2\r", 2},
      {"2\r\n", 2},
      {"\t2\n", 2},
      {"\xC2\xA0" "2\xE2\x80\xA8", 2},  // no-break space, line separator
      {"-1", -1},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"000000000000000000000000000000009223372036854775807", INT64_MAX},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1 2", std::nullopt},
      {"1,000", std::nullopt},
      {"0x1", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // full-width digit one
      {"\xD9\xA1", std::nullopt},      // Arabic-Indic digit one
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"10000000000000000000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1\xE2\x80\x8B", std::nullopt},  // zero-width space is no blank
      {std::string("1\0", 2), std::nullopt},
      {"\xFF" "1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseAnswer(c.in), c.out) << "answer: " << c.in;
}

TEST(AnswerTest, ThousandsOfLeadingZeros) {
  EXPECT_EQ(ParseAnswer(std::string(5000, '0') + "1\n"), 1);
  EXPECT_EQ(ParseAnswer("-" + std::string(5000, '0') + "1"), -1);
}

}  // namespace
}  // namespace tessivar::cmd
