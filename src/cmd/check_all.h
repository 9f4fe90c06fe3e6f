// Entry 4: the overview of every machine's guest drivers, then all stale guests updated in one go.
#pragma once

#include "cmd/run_flow.h"

namespace tessivar::cmd {

// Prints the overview block by block; when machines that are off are stale or have no package,
// asks whether to update them all, then updates each as entry 3 does, one after another, and
// prints one summary line.
void CheckAll(Services& services);

}  // namespace tessivar::cmd
