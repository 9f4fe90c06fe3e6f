// The driver package: the adapter's driver directories gathered under the working directory.
#include <set>
#include <string_view>

#include "fileutil/copy.h"
#include "fileutil/path.h"
#include "operations/enable_pgpu.h"

namespace tessivar::operations {
namespace {

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The directory that holds a driver file's package. A driver store package may keep its files
// in subfolders (AMD's do), and the guest looks for the package under the same relative path
// in its own driver store, so below a FileRepository folder the whole package folder is taken;
// elsewhere the file's parent directory.
std::string DriverDirectory(std::string_view file) {
  const std::string clean = fileutil::CleanPath(file);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = clean.find('\\', start);
    if (end == std::string::npos) break;
    if (EqualsIgnoringAsciiCase(std::string_view(clean).substr(start, end - start),
                                "FileRepository")) {
      const std::size_t package_end = clean.find('\\', end + 1);
      // Only when the file lies inside the package folder, not in FileRepository itself.
      if (package_end != std::string::npos && package_end > end + 1) {
        return clean.substr(0, package_end);
      }
      break;
    }
    start = end + 1;
  }
  return fileutil::ParentPath(file);
}

}  // namespace

std::vector<std::string> EnablePGpu::FindDriver() {
  std::vector<std::string> directories;
  if (PGpu.GpuInfo == nullptr) return directories;
  std::set<std::string> seen;
  std::string_view list = PGpu.GpuInfo->InstalledDisplayDrivers;
  for (;;) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = list.substr(0, comma);
    // Entries are used as written, blanks included: only an entry that exists counts.
    if (file_system.Stat(entry).ok()) {
      std::string directory = DriverDirectory(entry);
      if (seen.insert(directory).second) directories.push_back(std::move(directory));
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return directories;
}

void EnablePGpu::Driver() {
  const std::vector<std::string> directories = FindDriver();
  if (directories.empty()) return;
  console.Write("-----------------------\n");
  console.Write("正在创建GPU-PV显卡驱动程序包\n");
  const platform::InterruptibleScope interruptible(interruption);
  // A failure here shows itself in the first copy.
  (void)file_system.MakeDirectories(kDriverFolder);
  for (const std::string& directory : directories) {
    const std::string destination =
        fileutil::JoinPath(kDriverFolder, fileutil::BaseName(directory));
    if (!fileutil::CopyDir(file_system, directory, destination, interruptible.flag()).ok()) {
      // Never leave a half-built package behind, nor delete anything beyond a link.
      (void)fileutil::RemoveUnlessLinked(file_system, kDriverFolder);
      console.Write("创建GPU-PV显卡驱动程序包错误\n");
      return;
    }
  }
  console.Write("已经创建GPU-PV显卡驱动程序包\n");
}

}  // namespace tessivar::operations
