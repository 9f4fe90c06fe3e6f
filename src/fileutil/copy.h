// Recursive directory copy and streamed file copy through the file-system seam.
#pragma once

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

// Copies the tree at `src` into `dst`. A missing `dst` is created as one directory with the
// read-only attribute of `src` (its parent must exist); an existing directory is copied into,
// keeping what only it holds; an existing file gives kDstNotDir with nothing written. Entries
// are copied in byte order of their names, links followed (a link to a directory becomes a
// directory). A `src` that is no directory is copied as CopyFile does. The first error, the
// file system's own, is returned unchanged; what was copied before it stays.
Status CopyDir(platform::FileSystem& fs, std::string_view src, std::string_view dst);

// Streams the content of the file `src` into `dst` through one bounded buffer. A `dst` that this
// call creates is read-only when `src` is; an existing one keeps its attributes, is written from
// its first byte and cut to the source's length. An existing read-only `dst` is made writable
// for the copy and read-only again afterwards. Every file opened is closed on every way out.
Status CopyFile(platform::FileSystem& fs, std::string_view src, std::string_view dst);

}  // namespace tessivar::fileutil
