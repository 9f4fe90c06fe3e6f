// Reference splitting of a Windows command line.
#include "support/windows_argv.h"

#include <cstddef>

#include "platform/command_line.h"

namespace tessivar::fuzz {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The C runtime toggles a quoted part at each unescaped quote, except that "" inside one is a
// literal quote.
std::string RuntimeArgument(std::string_view line, std::size_t* pos) {
  std::string arg;
  std::size_t i = *pos;
  bool in_quotes = false;
  for (;;) {
    std::size_t backslashes = 0;
    while (i < line.size() && line[i] == '\\') {
      ++backslashes;
      ++i;
    }
    bool copy = true;
    if (i < line.size() && line[i] == '"') {
      if (backslashes % 2 == 0) {
        if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
          ++i;  // the second quote of the pair is copied
        } else {
          copy = false;
          in_quotes = !in_quotes;
        }
      }
      backslashes /= 2;
    }
    arg.append(backslashes, '\\');
    if (i >= line.size() || (!in_quotes && IsBlank(line[i]))) break;
    if (copy) arg.push_back(line[i]);
    ++i;
  }
  *pos = i;
  return arg;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line, ArgvRules rules) {
  if (rules == ArgvRules::kCommandLineToArgvW) return platform::SplitCommandLine(line);
  std::vector<std::string> args;
  std::size_t i = 0;
  std::string program;
  bool in_quotes = false;
  while (i < line.size() && (in_quotes || !IsBlank(line[i]))) {
    if (line[i] == '"') {
      in_quotes = !in_quotes;
    } else {
      program.push_back(line[i]);
    }
    ++i;
  }
  args.push_back(std::move(program));
  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    args.push_back(RuntimeArgument(line, &i));
  }
  return args;
}

}  // namespace tessivar::fuzz
