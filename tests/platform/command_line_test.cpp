// Tests of the Windows command-line quoting and splitting: exact lines for a table of argument
// vectors, exact splits of a table of lines and, on Windows, a round trip of random vectors
// through the platform's own CommandLineToArgvW, which the splitter must also match on raw lines.
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include "base/unicode.h"
#endif

namespace tessivar::platform {
namespace {

struct LineCase {
  std::string program;
  std::vector<std::string> args;
  std::string line;
};

TEST(CommandLineTest, BuildsTheExpectedLine) {
  const LineCase cases[] = {
      {R"(C:\p.exe)", {}, R"(C:\p.exe)"},
      {R"(C:\p.exe)", {"abc"}, R"(C:\p.exe abc)"},
      {R"(C:\p.exe)", {"a", "b", "c"}, R"(C:\p.exe a b c)"},
      // The program is never split on backslashes, only enclosed when it holds a blank.
      {R"(C:\Program Files\p.exe)", {"x"}, R"("C:\Program Files\p.exe" x)"},
      {"C:\\tab\tdir\\p.exe", {}, "\"C:\\tab\tdir\\p.exe\""},
      {"", {}, R"("")"},
      // Blanks and tabs.
      {R"(C:\p.exe)", {"a b"}, R"(C:\p.exe "a b")"},
      {R"(C:\p.exe)", {" lead", "trail "}, R"(C:\p.exe " lead" "trail ")"},
      {R"(C:\p.exe)", {"a\tb"}, "C:\\p.exe \"a\tb\""},
      {R"(C:\p.exe)", {"  "}, R"(C:\p.exe "  ")"},
      // Empty arguments.
      {R"(C:\p.exe)", {""}, R"(C:\p.exe "")"},
      {R"(C:\p.exe)", {"", "x", ""}, R"(C:\p.exe "" x "")"},
      // Double quotes.
      {R"(C:\p.exe)", {R"(a"b)"}, R"(C:\p.exe a\"b)"},
      {R"(C:\p.exe)", {R"(")"}, R"(C:\p.exe \")"},
      {R"(C:\p.exe)", {R"("a b")"}, R"(C:\p.exe "\"a b\"")"},
      {R"(C:\p.exe)", {R"(say "hi" now)"}, R"(C:\p.exe "say \"hi\" now")"},
      // Backslashes stay single unless a quote follows.
      {R"(C:\p.exe)", {R"(a\b)"}, R"(C:\p.exe a\b)"},
      {R"(C:\p.exe)", {R"(\\server\share\)"}, R"(C:\p.exe \\server\share\)"},
      {R"(C:\p.exe)", {R"(a\)"}, R"(C:\p.exe a\)"},
      {R"(C:\p.exe)", {R"(\)"}, R"(C:\p.exe \)"},
      // Trailing backslashes before the closing quote are doubled.
      {R"(C:\p.exe)", {R"(a b\)"}, R"(C:\p.exe "a b\\")"},
      {R"(C:\p.exe)", {R"(C:\dir with blank\\)"}, R"(C:\p.exe "C:\dir with blank\\\\")"},
      {R"(C:\p.exe)", {R"(\ )"}, R"(C:\p.exe "\ ")"},
      // Backslashes before a quote: 2n + 1 of them, then the quote.
      {R"(C:\p.exe)", {R"(a\"b)"}, R"(C:\p.exe a\\\"b)"},
      {R"(C:\p.exe)", {R"(a\\"b)"}, R"(C:\p.exe a\\\\\"b)"},
      {R"(C:\p.exe)", {R"(\"x y\")"}, R"(C:\p.exe "\\\"x y\\\"")"},
      // Non-ASCII passes through as it is; only ASCII blank and tab cause quotes.
      {R"(C:\p.exe)", {"中文"}, R"(C:\p.exe 中文)"},
      {R"(C:\p.exe)", {"中 文"}, R"(C:\p.exe "中 文")"},
      {R"(C:\p.exe)", {"a\u3000b"}, "C:\\p.exe a\u3000b"},
      {R"(C:\目录\p.exe)", {"é\\"}, R"(C:\目录\p.exe é\)"},
      // The shell's three arguments.
      {R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)",
       {"-NoProfile", "-NonInteractive", R"(Get-VM | Out-String -Width 102400)"},
       R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe -NoProfile -NonInteractive )"
       R"("Get-VM | Out-String -Width 102400")"},
      {R"(C:\ps.exe)",
       {"-NoProfile", "-NonInteractive", R"(Write-Output "a\" 'b' C:\x\ $env:Path)"},
       R"(C:\ps.exe -NoProfile -NonInteractive "Write-Output \"a\\\" 'b' C:\x\ $env:Path")"},
  };
  for (const LineCase& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(BuildCommandLine(c.program, c.args), c.line) << c.program << " " << joined;
  }
}

TEST(CommandLineTest, AppendQuotedArgumentAppends) {
  std::string out = "x ";
  AppendQuotedArgument("a b\\", &out);
  AppendQuotedArgument("", &out);
  EXPECT_EQ(out, R"(x "a b\\""")");
}

struct SplitCase {
  std::string line;
  std::vector<std::string> args;
};

// What CommandLineToArgvW gives (checked against the system below on Windows).
const SplitCase kSplitCases[] = {
    {"p.exe", {"p.exe"}},
    {"p.exe a  b\tc", {"p.exe", "a", "b", "c"}},
    {"\"C:\\Program Files\\p.exe\" -x", {"C:\\Program Files\\p.exe", "-x"}},
    // The program takes no backslash rules and ends at its closing quote.
    {"\"a\\\"b c", {"a\\", "b", "c"}},
    {"\"a b\"c d", {"a b", "c", "d"}},
    {"p \"a b\" \"\"", {"p", "a b", ""}},
    {"p a\\\\\"b c\"", {"p", "a\\b c"}},
    {"p a\\\"b a\\\\\\\"b", {"p", "a\"b", "a\\\"b"}},
    {"p a\\b\\ c\\\\", {"p", "a\\b\\", "c\\\\"}},
    // "" inside quotes is a quote and ends the quoted part; three in a row are one quote.
    {"p \"a\"\"b c\"", {"p", "a\"b", "c"}},
    {"p a\"\"\"b", {"p", "a\"b"}},
    {"p \"\"\"\"\"\" x", {"p", "\"\"", "x"}},
    {"p \"unclosed  blank", {"p", "unclosed  blank"}},
    {" p", {"", "p"}},
    {"p \t ", {"p"}},
    {"", {""}},
    {"p 中\"文 x\" 😀", {"p", "中文 x", "😀"}},
};

TEST(CommandLineTest, SplitsLikeTheSystem) {
  for (const SplitCase& c : kSplitCases) {
    EXPECT_EQ(SplitCommandLine(std::string_view(c.line)), c.args) << c.line;
  }
}

TEST(CommandLineTest, BuiltLinesSplitBack) {
  const std::vector<std::string> args = {"a b", "", "\"", "\\", "a\\\"b", "a b\\\\", "\t", "中 文"};
  std::vector<std::string> expected = {"C:\\Program Files\\p.exe"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(SplitCommandLine(std::string_view(BuildCommandLine(expected[0], args))), expected);
}

#ifdef _WIN32

std::vector<std::wstring> SystemSplit(const std::wstring& line) {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out;
  if (argv == nullptr) return out;
  for (int i = 0; i < count; ++i) out.emplace_back(argv[i]);
  ::LocalFree(argv);
  return out;
}

std::wstring Wide(const std::string& s) {
  const std::u16string wide = Utf8ToUtf16(s);
  return std::wstring(wide.begin(), wide.end());
}

std::vector<std::string> SplitWithSystem(const std::string& line) {
  std::vector<std::string> out;
  for (const std::wstring& arg : SystemSplit(Wide(line))) {
    out.push_back(Utf16ToUtf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(arg.data()), arg.size())));
  }
  return out;
}

std::string Show(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& a : v) s += "[" + a + "]";
  return s;
}

TEST(CommandLineTest, TableSplitsBackWithTheSystem) {
  // Whatever the exact form, the system must hand the program these arguments.
  const std::vector<std::vector<std::string>> vectors = {
      {"a b", "", R"(")", R"(\)", R"(a\"b)", R"(a b\\)", "\t", "中 文"},
      {R"(Write-Output "x" C:\dir\ 'y' 中文 \\srv\share\ )"},
  };
  for (const auto& args : vectors) {
    std::vector<std::string> expected = {R"(C:\Program Files\p.exe)"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(SplitWithSystem(BuildCommandLine(expected[0], args)), expected) << Show(args);
  }
}

TEST(CommandLineTest, RandomVectorsSurviveCommandLineToArgvW) {
  const std::vector<std::string> programs = {R"(C:\p.exe)", R"(C:\Program Files\Tool\p.exe)",
                                             R"(C:\目录 一\程序.exe)", R"(\\server\share\p.exe)",
                                             "C:\\tab\there\\p.exe"};
  // Characters that matter to the rules, and some that must not matter.
  const std::vector<std::string> pieces = {"a",  "Z",  " ", "\t", "\"", "\\", "\\\\",
                                           "'",  "$",  "`", "é",  "中", "😀",  "\u3000",
                                           "\n", "\r", "-", "|",  ";",  "^",  "%"};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> pick_program(0, programs.size() - 1);
  std::uniform_int_distribution<std::size_t> pick_piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> arg_count(0, 6);
  std::uniform_int_distribution<int> arg_length(0, 10);
  int failures = 0;
  for (int n = 0; n < 4000 && failures < 10; ++n) {
    std::vector<std::string> args(static_cast<std::size_t>(arg_count(random)));
    for (std::string& arg : args) {
      for (int k = arg_length(random); k > 0; --k) arg += pieces[pick_piece(random)];
    }
    std::vector<std::string> expected = {programs[pick_program(random)]};
    expected.insert(expected.end(), args.begin(), args.end());
    const std::string line = BuildCommandLine(expected[0], args);
    const std::vector<std::string> split = SplitWithSystem(line);
    if (split != expected) {
      ++failures;
      ADD_FAILURE() << "case " << n << ": line " << line << "\n  expected " << Show(expected)
                    << "\n  split    " << Show(split);
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(CommandLineTest, TableMatchesCommandLineToArgvW) {
  for (const SplitCase& c : kSplitCases) {
    if (c.line.empty()) continue;  // the system gives the module's path for an empty line
    EXPECT_EQ(SplitWithSystem(c.line), c.args) << c.line;
  }
}

TEST(CommandLineTest, RandomLinesSplitAsCommandLineToArgvWSplitsThem) {
  // Raw lines, not only the quoting's own: runs of quotes and backslashes, blanks, and UTF-16
  // that is not UTF-8 (a lone surrogate), which no code unit of a delimiter can be part of.
  const std::vector<std::wstring> pieces = {L"a", L" ", L"\t", L"\"", L"\"\"", L"\"\"\"",
                                            L"\\", L"\\\\", L"中", L"\xD800", L"\u3000",
                                            L"\n", L"'"};
  std::mt19937 random(20261217);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 14);
  int failures = 0;
  for (int n = 0; n < 4000 && failures < 10; ++n) {
    std::wstring line;
    for (int k = length(random); k > 0; --k) line += pieces[pick(random)];
    const std::vector<std::wstring> mine = SplitCommandLine(std::wstring_view(line));
    if (mine != SystemSplit(line)) {
      ++failures;
      ADD_FAILURE() << "case " << n << ": the split differs from the system's";
    }
  }
  EXPECT_EQ(failures, 0);
}

#endif  // _WIN32

}  // namespace
}  // namespace tessivar::platform
