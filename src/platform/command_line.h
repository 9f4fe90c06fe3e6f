// The Windows command-line rules: how an argument vector becomes one command line that
// CommandLineToArgvW (and the C runtime) split back into the same vector, and that splitting.
// Pure text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::platform {

// Appends one argument: enclosed in double quotes when it holds a blank or a tab or is empty;
// a double quote written as \"; backslashes doubled only right before a double quote or the
// closing quote.
void AppendQuotedArgument(std::string_view arg, std::string* out);

// The program (argument 0, which is split without backslash rules and so is only enclosed in
// quotes when it holds a blank or a tab) and the arguments, separated by single blanks.
std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& args);

// The arguments of `line`, program first, as CommandLineToArgvW splits them, in a text of any
// code unit: every delimiter is ASCII, so UTF-8 bytes and UTF-16 units split alike. Calling
// this instead of shell32 keeps user32 and gdi32 out of a console program's start. The program
// is split without backslash rules: up to the next quote when it begins with one, else up to the
// first blank or tab. An empty line gives one empty program (the system gives the module's
// path instead).
template <typename Char>
std::vector<std::basic_string<Char>> SplitCommandLine(std::basic_string_view<Char> line) {
  const auto blank = [](Char c) { return c == Char(' ') || c == Char('\t'); };
  std::vector<std::basic_string<Char>> args;
  std::size_t i = 0;
  std::basic_string<Char> program;
  if (i < line.size() && line[i] == Char('"')) {
    ++i;
    while (i < line.size() && line[i] != Char('"')) program.push_back(line[i++]);
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !blank(line[i])) program.push_back(line[i++]);
  }
  args.push_back(std::move(program));
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::basic_string<Char> arg;
    // Quotes are counted in runs: the first opens (or closes) a quoted part and each third one
    // in a row stands for a literal quote.
    int quotes = 0;
    std::size_t backslashes = 0;
    while (i < line.size()) {
      const Char c = line[i];
      if (blank(c) && quotes == 0) break;
      if (c == Char('\\')) {
        ++backslashes;
        arg.push_back(c);
        ++i;
        continue;
      }
      if (c == Char('"')) {
        if (backslashes % 2 == 0) {
          arg.resize(arg.size() - backslashes / 2);  // 2n backslashes: n, and the quote counts
          ++quotes;
        } else {
          arg.resize(arg.size() - backslashes / 2 - 1);  // 2n+1: n and a literal quote
          arg.push_back(Char('"'));
        }
        backslashes = 0;
        ++i;
        while (i < line.size() && line[i] == Char('"')) {
          if (++quotes == 3) {
            arg.push_back(Char('"'));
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
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace tessivar::platform
