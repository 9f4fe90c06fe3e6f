// Reference splitting of a Windows command line.
#include "support/windows_argv.h"

#include <cstddef>

namespace tessivar::fuzz {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// shell32 counts the quotes of a run: the first opens (or closes) a quoted part and each third
// one in a row stands for a literal quote.
std::string ShellArgument(std::string_view line, std::size_t* pos) {
  std::string arg;
  std::size_t i = *pos;
  int quotes = 0;  // 1 inside a quoted part; 2 becomes 0 at the end of a run
  std::size_t backslashes = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (IsBlank(c) && quotes == 0) break;
    if (c == '\\') {
      ++backslashes;
      arg.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      if (backslashes % 2 == 0) {
        arg.resize(arg.size() - backslashes / 2);  // 2n backslashes: n, and the quote counts
        ++quotes;
      } else {
        arg.resize(arg.size() - backslashes / 2 - 1);  // 2n+1: n and a literal quote
        arg.push_back('"');
      }
      backslashes = 0;
      ++i;
      while (i < line.size() && line[i] == '"') {
        if (++quotes == 3) {
          arg.push_back('"');
          quotes = 0;
        }
        ++i;
      }
      if (quotes == 2) quotes = 0;
      continue;
    }
    backslashes = 0;
    arg.push_back(c);
    ++i;
  }
  *pos = i;
  return arg;
}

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
  std::vector<std::string> args;
  std::size_t i = 0;
  std::string program;
  if (rules == ArgvRules::kCommandLineToArgvW) {
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') program.push_back(line[i++]);
      if (i < line.size()) ++i;
    } else {
      while (i < line.size() && !IsBlank(line[i])) program.push_back(line[i++]);
    }
  } else {
    bool in_quotes = false;
    while (i < line.size() && (in_quotes || !IsBlank(line[i]))) {
      if (line[i] == '"') {
        in_quotes = !in_quotes;
      } else {
        program.push_back(line[i]);
      }
      ++i;
    }
  }
  args.push_back(std::move(program));
  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    args.push_back(rules == ArgvRules::kCommandLineToArgvW ? ShellArgument(line, &i)
                                                           : RuntimeArgument(line, &i));
  }
  return args;
}

}  // namespace tessivar::fuzz
