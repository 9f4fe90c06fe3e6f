// Recursive directory copy and streamed file copy through the file-system seam.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "platform/file_system.h"

// <windows.h> defines CopyFile as CopyFileW; this one is ours, in every translation unit alike.
#ifdef CopyFile
#undef CopyFile
#endif

namespace tessivar::fileutil {

// The one error of this package's own (code 0): CopyDir's existing destination is no directory.
inline constexpr std::string_view kDstNotDir = "dst not dir";

// The error of a copy stopped by its cancellation flag.
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::uint32_t kErrorCancelled = 1223;  // ERROR_CANCELLED

// The error of RemoveUnlessLinked when a link is on the way (code 0).
inline constexpr std::string_view kBehindLink = "behind a link";

// Told of a copy's progress as it goes: after each chunk written and after each file done.
class CopyProgress {
 public:
  virtual ~CopyProgress() = default;
  virtual void Copied(std::uint64_t bytes) = 0;
  virtual void FileDone() = 0;
};

// Copies the tree at `src` into `dst`. A missing `dst` is created as one directory with the
// read-only attribute of `src` (its parent must exist); an existing directory is copied into,
// keeping what only it holds; an existing file gives kDstNotDir with nothing written. Entries
// are copied in byte order of their names, links followed (a link to a directory becomes a
// directory). A `src` that is no directory is copied as CopyFile does. The first error, the
// file system's own, is returned unchanged; what was copied before it stays.
// A `cancel` flag, which another thread may set, is checked before each entry and each chunk of
// a file: once set, the copy closes what it has open and returns kCancelled (kErrorCancelled),
// the file being copied left cut short. A `progress`, when given, is told of every chunk and file.
Status CopyDir(platform::FileSystem& fs, std::string_view src, std::string_view dst,
               const std::atomic<bool>* cancel = nullptr, CopyProgress* progress = nullptr);

// Streams the content of the file `src` into `dst` through one bounded buffer. A `dst` that this
// call creates is read-only when `src` is; an existing one keeps its attributes, is written from
// its first byte and cut to the source's length. An existing read-only `dst` is made writable
// for the copy and read-only again afterwards. Every file opened is closed on every way out.
Status CopyFile(platform::FileSystem& fs, std::string_view src, std::string_view dst);

// Removes the tree at the relative path `path` as FileSystem::RemoveTree does, unless `path` or a
// directory on the way to it is a link (or another reparse point): then nothing is removed and
// kBehindLink is returned, since what lies beyond a link is not the caller's to delete. A missing
// element ends the check: there is nothing to remove.
Status RemoveUnlessLinked(platform::FileSystem& fs, std::string_view path);

// The error of the two calls below for a `relative` that is rooted, names a drive or climbs out
// of `root` with ".." (code 0).
inline constexpr std::string_view kNotBelowRoot = "not below the root";

// Whether `relative`, or a directory on the way to it, is a link (or another reparse point),
// looking only below `root`: `root` itself and what lies above it may be links (a volume mounted
// at a folder is one). A missing element ends the check: false.
Result<bool> IsLinkedBelow(platform::FileSystem& fs, std::string_view root,
                           std::string_view relative);

// Removes the tree at `root`\`relative` as FileSystem::RemoveTree does, unless IsLinkedBelow:
// then nothing is removed and kBehindLink is returned. A missing tree is no error.
Status RemoveUnlessLinkedBelow(platform::FileSystem& fs, std::string_view root,
                               std::string_view relative);

}  // namespace tessivar::fileutil
