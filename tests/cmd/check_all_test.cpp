// Tests of update-all's count: a machine that is off counts as failed unless it ends current,
// also when the overview could not check it or found it hibernated and it was never written.
#include "cmd/check_all.h"

#include <gtest/gtest.h>

#include "printer/console_printer.h"
#include "support/fake_console.h"
#include "support/fake_elevation.h"
#include "support/fake_shell.h"
#include "support/memory_file_system.h"

namespace tessivar::cmd {
namespace {

using operations::MachineOverview;

std::string Lower(std::string_view text) { return std::string(text); }

// Sets only what UpdateAll's count reads: the machine's name and state, the overview status and
// the unchecked reason; every other field keeps its default.
MachineOverview Machine(std::string name, std::int64_t state, MachineOverview::Status status,
                        MachineOverview::Reason reason = MachineOverview::kNone) {
  MachineOverview m;
  m.Vm = {std::move(name), state};
  m.GuestStatus = status;
  m.UncheckedReason = reason;
  return m;
}

// Four machines cover each case the count separates. Current is current and gets no entry. Lost is
// off but could not be checked (unreadable). Sleeping is off with no package and a hibernated
// finding. Running has state 2 rather than 3, so it is counted only as not off, whatever its
// status says. The expected tally is 0 updated, 2 failed and 1 skipped.
TEST(UpdateAllTest, AMachineThatIsOffAndNotCurrentIsFailedEvenUnwritten) {
  operations::Overview o;
  o.Machines = {Machine("Current", 3, MachineOverview::kCurrent),
                Machine("Lost", 3, MachineOverview::kUnchecked, MachineOverview::kUnreadable),
                Machine("Sleeping", 3, MachineOverview::kNoPackage),
                // Not off: skipped, whatever else the overview found.
                Machine("Running", 2, MachineOverview::kUnchecked, MachineOverview::kUnknownGpu)};
  // The finding goes on Machines[2], Sleeping, so its report line is the hibernation one rather
  // than a line about a missing package.
  operations::Finding hibernated;
  hibernated.kind = operations::Finding::kHibernated;
  o.Machines[2].Findings.push_back(hibernated);
  // Index and All are filled after the list is built, so each Index equals its position and All
  // holds every machine, the running one included.
  for (std::size_t i = 0; i < o.Machines.size(); ++i) {
    o.Machines[i].Index = i;
    o.All.push_back(o.Machines[i].Vm);
  }
  testing::FakeConsole console;
  testing::FakeElevation elevation;
  testing::FakeShell shell;
  testing::MemoryFileSystem fs;
  LineReader reader(console);
  Services s{console, elevation, shell, fs, reader, &Lower};
  printer::ConsolePrinter out(console);
  // The callback receives a list of names and always answers 0 here; no machine in this overview
  // is written, so the shell stays untouched.
  const UpdateAllResult r =
      UpdateAll(s, out, o, StaleMachines(o), [](const std::vector<std::string>&) {
        return std::size_t{0};
      });
  EXPECT_TRUE(shell.calls().empty());
  EXPECT_EQ(console.output(),
            "-----------------------\n"
            "没有更新Lost：无法检查，无法读取虚拟机的磁盘\n"
            "没有更新Sleeping：虚拟机的Windows处于休眠状态（快速启动）\n"
            "已经更新0台虚拟机，2台失败，1台没有关机而跳过\n");
  // Only the two failed machines get entries, in overview order; Current and Running produce none.
  ASSERT_EQ(r.updates.size(), 2u);
  EXPECT_EQ(r.updates[0].name, "Lost");
  EXPECT_FALSE(r.updates[0].written);
  EXPECT_EQ(r.updates[0].unchecked, MachineOverview::kUnreadable);
  EXPECT_EQ(r.updates[1].name, "Sleeping");
  EXPECT_TRUE(r.updates[1].hibernated);
  EXPECT_EQ(r.Updated(), 0u);
  EXPECT_EQ(r.Failed(), 2u);
  EXPECT_EQ(r.not_off, 1u);
}

}  // namespace
}  // namespace tessivar::cmd
