// A console double: scripted input handed out in chunks of a chosen size, output collected.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace tessivar::testing {

class FakeConsole : public platform::Console {
 public:
  explicit FakeConsole(std::string input = {}, std::size_t chunk = 1 << 20)
      : input_(std::move(input)), chunk_(chunk) {}

  void Write(std::string_view text) override { output_.append(text); }

  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    ++reads_;
    if (fail_reads_) return Error{"read failed", 5};
    const std::size_t n = std::min({size, chunk_, input_.size() - offset_});
    input_.copy(buffer, n, offset_);
    offset_ += n;
    return n;
  }

  void UseUtf8OutputCodePage() override { ++utf8_switches_; }
  void RestoreOutputCodePage() override { ++restores_; }

  const std::string& output() const { return output_; }
  std::size_t consumed() const { return offset_; }
  int reads() const { return reads_; }
  int utf8_switches() const { return utf8_switches_; }
  int restores() const { return restores_; }
  void FailReads() { fail_reads_ = true; }

 private:
  std::string input_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
  std::string output_;
  int reads_ = 0;
  int utf8_switches_ = 0;
  int restores_ = 0;
  bool fail_reads_ = false;
};

}  // namespace tessivar::testing
