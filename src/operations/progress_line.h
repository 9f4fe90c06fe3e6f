// A write's progress as one console line rewritten in place: MiB done of MiB, files done of
// files. Nothing at all when standard output is not a console, so that logs stay as they are.
#pragma once

#include <cstdint>
#include <string>

#include "fileutil/copy.h"
#include "platform/console.h"

namespace tessivar::operations {

// "已写入 12.0 MiB / 1024.5 MiB，3/120个文件".
std::string ProgressText(std::uint64_t bytes, std::uint64_t total_bytes, std::uint64_t files,
                         std::uint64_t total_files);

class ProgressLine final : public fileutil::CopyProgress {
 public:
  ProgressLine(platform::Console& console, std::uint64_t total_bytes, std::uint64_t total_files)
      : console_(console),
        shown_(console.IsConsole()),
        total_bytes_(total_bytes),
        total_files_(total_files) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() override { Clear(); }

  void Copied(std::uint64_t bytes) override;
  void FileDone() override;
  // Erases the line, so that the next line printed starts at the left on an empty line.
  void Clear();

 private:
  void Draw();

  platform::Console& console_;
  bool shown_;
  std::uint64_t total_bytes_;
  std::uint64_t total_files_;
  std::uint64_t bytes_ = 0;
  std::uint64_t files_ = 0;
  std::uint64_t drawn_tenths_ = ~std::uint64_t{0};
  std::size_t width_ = 0;  // columns of the line now shown
};

}  // namespace tessivar::operations
