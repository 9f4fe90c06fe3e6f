// Fuzzes the Windows command-line quoting: an argument vector through BuildCommandLine and back
// through the splitting rules of CommandLineToArgvW and of the C runtime is the same vector.
// The input is the program, then the arguments, separated by NUL bytes (which no command line
// can hold).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_line.h"
#include "support/fuzz_check.h"
#include "support/windows_argv.h"

namespace tessivar::fuzz {
namespace {

std::string Show(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) out += "  [" + Escape(arg) + "]\n";
  return out;
}

void CheckSplit(const std::string& line, const std::vector<std::string>& expected) {
  for (const ArgvRules rules : {ArgvRules::kCommandLineToArgvW, ArgvRules::kCRuntime}) {
    const std::vector<std::string> split = SplitCommandLine(line, rules);
    if (split != expected) {
      CheckFailed(__FILE__, __LINE__, "the command line splits into the vector it was built from",
                  std::string(rules == ArgvRules::kCRuntime ? "C runtime" : "CommandLineToArgvW") +
                      "\n  line: \"" + Escape(line) + "\"\n  expected:\n" + Show(expected) +
                      "  split:\n" + Show(split));
    }
  }
}

}  // namespace
}  // namespace tessivar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fuzz = tessivar::fuzz;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv;
  for (;;) {
    const std::size_t nul = input.find('\0');
    argv.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  // A program path cannot hold a double quote (no Windows file name does), so the program is
  // split without escapes.
  std::string& program = argv[0];
  std::erase(program, '"');
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  fuzz::CheckSplit(tessivar::platform::BuildCommandLine(program, args), argv);
  // Each argument alone, after a plain program name.
  for (const std::string& arg : args) {
    std::string line = "p ";
    tessivar::platform::AppendQuotedArgument(arg, &line);
    fuzz::CheckSplit(line, {"p", arg});
  }
  return 0;
}
