// The file version in a Windows executable's version resource, read from its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::fileutil {

// VS_FIXEDFILEINFO's dwFileVersionMS and dwFileVersionLS, in their four parts.
struct FileVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t build = 0;
  std::uint16_t revision = 0;

  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// "10.0.22631.2861".
std::string VersionText(const FileVersion& version);

// The file version of the PE image `bytes` (PE32 or PE32+): the first RT_VERSION resource's
// VS_FIXEDFILEINFO. Nothing for bytes that are no PE image, have no version resource, or whose
// headers point outside the bytes.
std::optional<FileVersion> ReadPeFileVersion(std::string_view bytes);

}  // namespace tessivar::fileutil
