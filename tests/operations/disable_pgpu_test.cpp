// Tests of the disable operation.
#include "operations/disable_pgpu.h"

#include <gtest/gtest.h>

#include "support/fake_console.h"
#include "support/fake_shell.h"

namespace tessivar::operations {
namespace {

TEST(DisablePGpuTest, MachineThatIsNotOffIsNotTouched) {
  for (std::int64_t state : {2, 6, 9, 0, -3, 33}) {
    const inventory::VmInfo vm{"VM", state};
    testing::FakeShell shell;
    testing::FakeConsole console;
    DisablePGpu{vm, shell, console}.Exec();
    EXPECT_EQ(console.output(), "-----------------------\n要禁用GPU-PV的虚拟机没有关机\n");
    EXPECT_TRUE(shell.calls().empty()) << state;
  }
}

TEST(DisablePGpuTest, OffMachineGetsThreeLinesWhateverTheRemovalGives) {
  const std::string expected =
      "-----------------------\n正在禁用虚拟机上的GPU-PV显卡\n已经禁用虚拟机上的GPU-PV显卡\n";
  const inventory::VmInfo vm{"Win 11 'dev'", 3};
  for (bool fail : {false, true}) {
    testing::FakeShell shell;
    testing::FakeConsole console;
    if (fail) {
      shell.Fail("Remove-VMGpuPartitionAdapter : Unable to find a Gpu partition adapter\r\n");
    } else {
      shell.Answer("some output\r\n");
    }
    DisablePGpu disable{vm, shell, console};
    disable.Exec();
    disable.Exec();  // twice: the same lines again
    EXPECT_EQ(console.output(), expected + expected);
    ASSERT_EQ(shell.calls().size(), 2u);
    EXPECT_EQ(shell.calls()[0].command, "Remove-VMGpuPartitionAdapter -VMName 'Win 11 ''dev'''");
    EXPECT_EQ(shell.calls()[0].width, -1);
  }
}

TEST(DisablePGpuTest, RemoveCommandQuotesTheName) {
  struct Case {
    std::string name, command;
  } cases[] = {
      {"a", "Remove-VMGpuPartitionAdapter -VMName 'a'"},
      {"a'b", "Remove-VMGpuPartitionAdapter -VMName 'a''b'"},
      {"a\xE2\x80\x99" "b", "Remove-VMGpuPartitionAdapter -VMName 'a\xE2\x80\x99\xE2\x80\x99" "b'"},
      // A wildcard would select other machines: the name goes as a pattern of itself.
      {"'; Remove-VM * -Force; '",
       "Remove-VMGpuPartitionAdapter -VMName '''; Remove-VM [*] -Force; '''"},
      {"*", "Remove-VMGpuPartitionAdapter -VMName '[*]'"},
      {"web[1] `x'", "Remove-VMGpuPartitionAdapter -VMName 'web[[]1[]] ``x'''"},
      {"a`b]", "Remove-VMGpuPartitionAdapter -VMName 'a``b[]]'"},
      {"$(calc) `n \"x\"", "Remove-VMGpuPartitionAdapter -VMName '$(calc) `n \"x\"'"},
      {"", "Remove-VMGpuPartitionAdapter -VMName ''"},
  };
  for (const Case& c : cases) EXPECT_EQ(RemoveAdapterCommand({c.name, 3}), c.command);
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

TEST(NameIsSharedTest, AnotherMachineOfTheSameNameLetterCaseIgnored) {
  const std::vector<inventory::VmInfo> vms = {
      {"Dup", 3}, {"dup", 2}, {"Solo", 3}, {"web[1]", 3}, {"web1", 3}, {"", 3}, {"", 3}};
  struct Case {
    std::size_t index;
    bool shared;
  } cases[] = {{0, true}, {1, true}, {2, false}, {3, false}, {4, false}, {5, true}, {6, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(NameIsShared(vms, vms[c.index], AsciiLower), c.shared) << vms[c.index].Name;
  }
  // The record itself does not count, even when the list holds nothing else.
  const std::vector<inventory::VmInfo> one = {{"Dup", 3}};
  EXPECT_FALSE(NameIsShared(one, one[0], AsciiLower));
}

TEST(DisablePGpuTest, SharedNameRunsNothing) {
  for (std::int64_t state : {3, 2}) {
    const inventory::VmInfo vm{"Dup", state};
    testing::FakeShell shell;
    testing::FakeConsole console;
    DisablePGpu{vm, shell, console, true}.Exec();
    EXPECT_EQ(console.output(), "-----------------------\n" + std::string(kNameSharedLine));
    EXPECT_TRUE(shell.calls().empty());
  }
}

}  // namespace
}  // namespace tessivar::operations
