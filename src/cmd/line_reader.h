// The one buffered reader over standard input from which every menu answer is read.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "platform/console.h"

namespace tessivar::cmd {

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  explicit LineReader(platform::Console& console) : console_(console) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  struct Line {
    std::string text;    // up to and including the line feed, when one came
    bool ended = false;  // input ended, or a read failed, before a line feed
  };

  // Reads one line, however long: the buffer bounds only how much is taken from standard input
  // at once. Input taken in but not consumed stays for the next call. Once input has ended,
  // every further call returns an empty, ended line.
  Line ReadLine();

 private:
  platform::Console& console_;
  std::array<char, kBufferSize> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace tessivar::cmd
