// The Windows command-line quoting rules.
#include "platform/command_line.h"

namespace tessivar::platform {

void AppendQuotedArgument(std::string_view arg, std::string* out) {
  const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  if (quote) out->push_back('"');
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // 2n backslashes then \" : the splitter turns them back into n backslashes and a quote.
      out->append(2 * backslashes + 1, '\\');
    } else {
      out->append(backslashes, '\\');
    }
    backslashes = 0;
    out->push_back(c);
  }
  // Before the closing quote the backslashes must be doubled; elsewhere they stay single.
  out->append(quote ? 2 * backslashes : backslashes, '\\');
  if (quote) out->push_back('"');
}

std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  const bool quote = program.empty() || program.find_first_of(" \t") != std::string_view::npos;
  if (quote) line.push_back('"');
  line.append(program);
  if (quote) line.push_back('"');
  for (const std::string& arg : args) {
    line.push_back(' ');
    AppendQuotedArgument(arg, &line);
  }
  return line;
}

}  // namespace tessivar::platform
