// The enable operation: six configuration steps, then the driver package.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/powershell.h"
#include "inventory/records.h"
#include "operations/events.h"
#include "platform/file_system.h"
#include "platform/interruption.h"

namespace tessivar::operations {

// The driver folder, relative to the working directory.
inline constexpr std::string_view kDriverFolder = "driver\\HostDriverStore\\FileRepository";
// The package's copies of the guest's System32 and SysWOW64, relative to the working directory.
inline constexpr std::string_view kSystem32Folder = "driver\\System32";
inline constexpr std::string_view kSysWow64Folder = "driver\\SysWOW64";

// A file that the package holds outside FileRepository.
struct SystemFile {
  std::string source;       // the host's file
  std::string destination;  // kSystem32Folder or kSysWow64Folder, then the guest's file name
};

// What the driver package is built from.
struct DriverPackage {
  std::vector<std::string> directories;  // each copied into kDriverFolder under its last element
  std::vector<SystemFile> files;
};

// The driver package of `gpu`, as EnablePGpu::FindPackage describes it; FindDriver its
// directories from InstalledDisplayDrivers alone.
std::vector<std::string> FindDriver(const inventory::PGpuInfo& gpu, platform::FileSystem& fs);
DriverPackage FindPackage(const inventory::PGpuInfo& gpu, inventory::Shell& shell,
                          platform::FileSystem& fs);

// The line that refuses a machine whose name another machine has, or one that is not off (then
// `not_off`, the entry's own words); none when the machine may be changed.
std::optional<std::string_view> ChangeRefusal(const inventory::VmInfo& vm, bool name_shared,
                                              std::string_view not_off);

// Prints the separator, then the enable's refusal, if any. True when the machine may be changed.
bool MayEnable(EventSink& events, const inventory::VmInfo& vm, bool name_shared);

// The six command texts, in step order: every inventory value as a literal, an empty resource
// value written as nothing.
std::array<std::string, 6> EnableCommands(const inventory::VmInfo& vm,
                                          const inventory::PGpuInfo& gpu);

// Refers to the chosen records and the services; owns nothing.
struct EnablePGpu {
  const inventory::VmInfo& Vm;
  const inventory::PGpuInfo& PGpu;
  inventory::Shell& shell;
  EventSink& events;
  platform::FileSystem& file_system;
  // Holds an interruption of the driver package build until the package is removed; none in
  // tests that do not need it.
  platform::Interruption* interruption = nullptr;
  // Set by the caller from NameIsShared: then no command runs.
  bool NameShared = false;

  // For a machine that is off and whose name is its own: the six steps, stopping at the first
  // failure of steps 2 to 6 with the shell's output shown; then the machine read back
  // (CheckEnabled), and the driver package only when it shows what the steps set. True when all
  // of it succeeded (a GPU without driver files has an empty package, which is no failure).
  bool Exec();

  // The directories to gather: for each existing driver file, its package folder right below a
  // FileRepository folder, or else its parent directory; first-seen order, no exact duplicates.
  std::vector<std::string> FindDriver();

  // The whole package. Directories: FindDriver's, then the driver-store package folder of each
  // existing file that the registry's runtime values name (a file outside any package adds
  // nothing), none twice. Files: each CopyToVm declaration whose source exists in the driver's
  // own driver-store folder (the first package folder among those directories) and stays
  // inside it, under a plain file name; the first declaration of a guest file wins. The
  // registry query runs once, only when the GPU is linked; when it fails, FindDriver's
  // directories are the package.
  DriverPackage FindPackage();

  // Builds the driver folder and the system folders from FindPackage and prints the outcome.
  // An interruption stops the copy, which then fails as any failed copy does. False when a copy
  // failed.
  bool Driver();
};

}  // namespace tessivar::operations
