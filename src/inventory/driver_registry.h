// The registry query: the files that a display adapter's driver declares for the guest's GPU
// runtimes (Vulkan, OpenGL, OpenCL, and the CopyToVm lists), one shell command decoded as JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "inventory/powershell.h"

namespace tessivar::inventory {

// The device key's parent and the display class key under which its `Driver` value names the
// software key ("{4d36e968-e325-11ce-bfc1-08002be10318}\0001").
inline constexpr std::string_view kEnumKey = "HKLM:\\SYSTEM\\CurrentControlSet\\Enum\\";
inline constexpr std::string_view kDisplayClassGuid = "{4d36e968-e325-11ce-bfc1-08002be10318}";

// The software key's values that name a runtime's files by full path, in the order they are
// gathered.
inline constexpr std::string_view kRuntimeValueNames[] = {
    "UserModeDriverName", "UserModeDriverNameWow", "OpenGLDriverName", "OpenGLDriverNameWow",
    "VulkanDriverName",   "VulkanDriverNameWow",   "OpenCLDriverName", "OpenCLDriverNameWow",
};

// One CopyToVm declaration: a file of the driver's driver-store folder that the guest needs in
// its System32 (or, for the Wow64 subkeys, its SysWOW64).
struct CopyToVmFile {
  std::string Source;  // relative to the driver-store folder's root, as declared
  std::string Target;  // the file's name in the guest folder; empty: the source's own name
  bool Wow64 = false;

  friend bool operator==(const CopyToVmFile&, const CopyToVmFile&) = default;
};

// What the driver declares, as declared: nothing here has been checked against the disk.
struct DriverRegistry {
  std::string Driver;                     // the software key below the display class key
  std::vector<std::string> RuntimeFiles;  // kRuntimeValueNames' paths, in that order
  std::vector<CopyToVmFile> CopyToVm;     // in the order the shell listed them
};

// The command text for the adapter `pnp_device_id`. The device ID enters only as part of the
// device key's PsQuote literal; every path goes to -LiteralPath, so nothing in it is a wildcard.
// The answer is one JSON array of records {"Key", "Name", "Text"}, one record per string:
//  - Key "Enum", Name "Driver": the device key's Driver value (null when it has none);
//  - Key "Class", Name one of kRuntimeValueNames: each string of that software key value;
//  - Key a CopyToVm subkey's name, Name a value name: each string of that value.
// A value that is no string (a DWORD, bytes) gives records whose Text is a number.
std::string DriverRegistryCommand(std::string_view pnp_device_id);

// Decodes the command's answer: a leading UTF-8 byte-order mark dropped, blanks trimmed, then
// exactly one JSON array of objects whose Key and Name are strings (keys matched exactly, else
// ignoring ASCII letter case). Anything else is an error, and so is a Driver that does not name
// a software key of the display class ("{4d36e968-...}\" and four digits, letter case ignored).
// Records of other keys or value names are ignored, and so are texts that are no strings or are
// empty. A CopyToVm value (its consecutive records of one Key and Name) of one string is a
// source, of two a source and a target; a value of more strings, or holding anything that is no
// string, or with an empty source, is ignored.
Result<DriverRegistry> DecodeDriverRegistry(std::string_view output);

// Runs DriverRegistryCommand with width 0 and decodes its answer; a shell error comes back as
// the error, the output unread.
Result<DriverRegistry> GetDriverRegistry(Shell& shell, std::string_view pnp_device_id);

}  // namespace tessivar::inventory
