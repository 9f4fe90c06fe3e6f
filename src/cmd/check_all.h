// Entry 4: the overview of every machine's guest drivers, then all stale guests updated in one go.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "cmd/run_flow.h"
#include "operations/events.h"
#include "operations/overview.h"
#include "operations/update_guest.h"
#include "report/run_report.h"

namespace tessivar::cmd {

// Tells the overview to `out` block by block, then the machines without an adapter. Empty when
// it could not be made; the lines have said why.
std::optional<operations::Overview> ShowOverview(Services& services, operations::EventSink& out);

// The machines that an update-all writes, in the overview's order.
std::vector<const operations::MachineOverview*> StaleMachines(const operations::Overview& overview);

struct UpdateAllResult {
  // In the overview's order: each stale machine written, and each machine that is off but could
  // not be checked or is hibernated (not written, failed).
  std::vector<report::MachineUpdate> updates;
  std::size_t not_off = 0;  // skipped, as Hyper-V holds their disks
  std::size_t Updated() const;
  std::size_t Failed() const { return updates.size() - Updated(); }
};

// Updates each of `stale` as entry 3 does, one after another, a failure not stopping the next,
// then tells a line for each machine that is off and neither current nor written, and the summary
// line, where those count as failed: only a run that leaves every machine that is off current
// has none failed.
UpdateAllResult UpdateAll(Services& services, operations::EventSink& out,
                          const operations::Overview& overview,
                          const std::vector<const operations::MachineOverview*>& stale,
                          const operations::ChooseFunction& choose);

// The menus' entry: the overview; when machines that are off are stale or have no package, asks
// whether to update them all, then does.
void CheckAll(Services& services);

}  // namespace tessivar::cmd
