// The real Windows services behind the platform seam; defined in the *_win.cpp files.
#pragma once

#include <memory>

#include "platform/console.h"
#include "platform/elevation.h"
#include "platform/process.h"

namespace tessivar::platform {

std::unique_ptr<Console> CreateSystemConsole();
std::unique_ptr<Elevation> CreateSystemElevation();
std::unique_ptr<ProcessLauncher> CreateSystemProcessLauncher();

}  // namespace tessivar::platform
