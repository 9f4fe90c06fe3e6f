// The real Windows services behind the platform seam; defined in the *_win.cpp files.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/elevation.h"
#include "platform/file_system.h"
#include "platform/hasher.h"
#include "platform/interruption.h"
#include "platform/process.h"

namespace tessivar::platform {

std::unique_ptr<Console> CreateSystemConsole();
// The same for standard error: Write goes there, Read still reads standard input.
std::unique_ptr<Console> CreateSystemErrorConsole();
std::unique_ptr<Elevation> CreateSystemElevation();
std::unique_ptr<FileSystem> CreateSystemFileSystem();
std::unique_ptr<Hasher> CreateSystemHasher();  // SHA-256 through CNG
std::unique_ptr<ProcessLauncher> CreateSystemProcessLauncher();
// Registers the console control handler, ahead of those registered before it; one at a time.
std::unique_ptr<Interruption> CreateSystemInterruption();

// The system directory (GetSystemDirectoryW), UTF-8; empty when the system gives none.
std::string SystemDirectory();

// Unicode lower-case mapping of UTF-8 text (invariant locale).
std::string LowerCase(std::string_view text);

}  // namespace tessivar::platform
