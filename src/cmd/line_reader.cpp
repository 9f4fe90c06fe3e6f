// The buffered line reader over standard input.
#include "cmd/line_reader.h"

#include <algorithm>

namespace tessivar::cmd {

LineReader::Line LineReader::ReadLine() {
  Line line;
  for (;;) {
    const char* first = buffer_.data() + begin_;
    const char* last = buffer_.data() + end_;
    const char* lf = std::find(first, last, '\n');
    if (lf != last) {
      line.text.append(first, lf + 1);
      begin_ += static_cast<std::size_t>(lf + 1 - first);
      return line;
    }
    line.text.append(first, last);
    begin_ = end_ = 0;
    if (ended_) {
      line.ended = true;
      return line;
    }
    Result<std::size_t> got = console_.Read(buffer_.data(), buffer_.size());
    if (!got || *got == 0) {
      ended_ = true;
    } else {
      end_ = *got;
    }
  }
}

}  // namespace tessivar::cmd
