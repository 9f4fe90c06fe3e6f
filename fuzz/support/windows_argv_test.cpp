// Tests of the reference command-line splitter against the documented examples of both rule
// sets, so that the fuzzed round trip is checked against the right rules.
#include "support/windows_argv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivar::fuzz {
namespace {

using Args = std::vector<std::string>;

struct Case {
  const char* line;
  Args shell;    // CommandLineToArgvW
  Args runtime;  // the C runtime
};

// The examples of Microsoft's description of the C runtime's parsing, and the cases where
// CommandLineToArgvW is known to part from it.
const Case kCases[] = {
    {R"(p "a b c" d e)", {"p", "a b c", "d", "e"}, {"p", "a b c", "d", "e"}},
    {R"(p "ab\"c" "\\" d)", {"p", "ab\"c", "\\", "d"}, {"p", "ab\"c", "\\", "d"}},
    {R"(p a\\\b d"e f"g h)", {"p", R"(a\\\b)", "de fg", "h"}, {"p", R"(a\\\b)", "de fg", "h"}},
    {R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}, {"p", R"(a\"b)", "c", "d"}},
    {R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}, {"p", R"(a\\b c)", "d", "e"}},
    {R"(p a"b"" c d)", {"p", "ab\"", "c", "d"}, {"p", "ab\" c d"}},
    {R"(p "" x)", {"p", "", "x"}, {"p", "", "x"}},
    {R"(p """")", {"p", "\""}, {"p", "\""}},
    {"p\t a \t", {"p", "a"}, {"p", "a"}},
    {R"("C:\Program Files\x.exe" -y)",
     {R"(C:\Program Files\x.exe)", "-y"},
     {R"(C:\Program Files\x.exe)", "-y"}},
    {R"(C:\a\"b" c)", {R"(C:\a\"b")", "c"}, {R"(C:\a\b)", "c"}},
    {R"(p "unclosed \" end)", {"p", "unclosed \" end"}, {"p", "unclosed \" end"}},
    {"p \"\xE4\xB8\xAD \xE6\x96\x87\"",
     {"p", "\xE4\xB8\xAD \xE6\x96\x87"},
     {"p", "\xE4\xB8\xAD \xE6\x96\x87"}},
    {"", {""}, {""}},
};

TEST(WindowsArgvTest, DocumentedExamples) {
  for (const Case& c : kCases) {
    EXPECT_EQ(SplitCommandLine(c.line, ArgvRules::kCommandLineToArgvW), c.shell) << c.line;
    EXPECT_EQ(SplitCommandLine(c.line, ArgvRules::kCRuntime), c.runtime) << c.line;
  }
}

}  // namespace
}  // namespace tessivar::fuzz
