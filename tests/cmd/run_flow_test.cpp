// Tests of the run flow through the platform seam: no process is spawned.
#include "cmd/run_flow.h"

#include <gtest/gtest.h>

#include <memory>

#include "inventory/driver_registry.h"
#include "inventory/vm_gpu_query.h"
#include "operations/vm_check.h"
#include "platform/windows_services.h"
#include "support/fake_console.h"
#include "support/fake_elevation.h"
#include "support/fake_shell.h"

namespace tessivar::cmd {
namespace {

// The fold is ASCII-only and leaves other bytes alone. The run uses it to compare machine names,
// so "Dup" and "dUP" collide.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr char kBanner[] =
    "Tessivar v1.1.2\n兴趣交流QQ群：" TESSIVAR_QQ_INTEREST_GROUP "\n官方交流QQ群：" TESSIVAR_QQ_OFFICIAL_GROUP
    "\n-----------------------\n";
constexpr char kClosing[] = "-----------------------\n按回车键退出Tessivar！\n";
constexpr char kOperate[] =
    "[1] 启用GPU-PV显卡虚拟化\n[2] 禁用GPU-PV显卡虚拟化\n[3] 更新虚拟机中的GPU-PV显卡驱动程序\n"
    "[4] 检查所有虚拟机中的GPU-PV显卡驱动程序\n"
    "选择要启用还是禁用GPU-PV：";
// Two machines in pretty-printed CRLF JSON. Choosing the state-2 one for an update is refused as
// not shut down, while the state-3 one is taken as off.
constexpr char kTwoVms[] =
    "[\r\n    {\r\n        \"Name\":  \"Off VM\",\r\n        \"State\":  3\r\n    },\r\n"
    "    {\r\n        \"Name\":  \"On VM\",\r\n        \"State\":  2\r\n    }\r\n]\r\n";
constexpr char kVmMenu[] = "[1] Off VM\n[2] On VM\n选择要操作GPU-PV的虚拟机：";

// Each Run builds a new console from the given input and a reader over it. elevation_ and shell_
// persist, so tests reset them by assignment. fs_ is the system's real file system.
class RunFlowTest : public ::testing::Test {
 protected:
  int Run(const std::string& input) {
    console_ = std::make_unique<testing::FakeConsole>(input);
    reader_ = std::make_unique<LineReader>(*console_);
    Services services{*console_, elevation_, shell_, *fs_, *reader_, &Lower};
    return RunMain(services);
  }
  std::string Output() const { return console_->output(); }

  testing::FakeElevation elevation_;
  testing::FakeShell shell_;
  const std::unique_ptr<platform::FileSystem> fs_ = platform::CreateSystemFileSystem();
  std::unique_ptr<testing::FakeConsole> console_;
  std::unique_ptr<LineReader> reader_;
};

// Not elevated and no arguments: the run relaunches with the marker and the working directory,
// prints nothing and waits for no key.
TEST_F(RunFlowTest, NotElevatedWithoutArgumentsRelaunchesAndPrintsNothing) {
  elevation_.elevated = false;
  EXPECT_EQ(Run(""), 0);
  ASSERT_EQ(elevation_.relaunches.size(), 1u);
  EXPECT_EQ(elevation_.relaunches[0].file, "C:\\Program Files\\t\\tessivar.exe");
  EXPECT_EQ(elevation_.relaunches[0].parameters, "--tessivar-relaunched");
  EXPECT_EQ(elevation_.relaunches[0].directory, "D:\\work dir");
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(console_->reads(), 0);  // no closing wait
  EXPECT_TRUE(shell_.calls().empty());
}

TEST_F(RunFlowTest, ArgumentsAreTheCommandLinesAndNeverRelaunch) {
  // Arguments are a command-line run's (command_run_test.cpp): no menu, no closing wait, and no
  // relaunch, elevated or not.
  for (const bool elevated : {false, true}) {
    // Both fakes are replaced on each pass, because the fixture keeps their state between runs.
    elevation_ = testing::FakeElevation();
    elevation_.elevated = elevated;
    elevation_.args = {"t.exe", "a", "b", "c"};
    shell_ = testing::FakeShell();
    // The unknown command "a" gives status 2.
    EXPECT_EQ(Run(""), 2);
    EXPECT_TRUE(elevation_.relaunches.empty());
    EXPECT_EQ(Output(), "tessivar：未知的命令：“a”\n运行 tessivar.exe --help 查看用法\n");
    EXPECT_EQ(console_->reads(), 0);
    EXPECT_TRUE(shell_.calls().empty());
  }
}

// The marker shows this copy was already relaunched, so it reports the missing rights and waits at
// the closing step instead of relaunching again.
TEST_F(RunFlowTest, RelaunchedCopyStillNotElevatedStops) {
  elevation_.elevated = false;
  elevation_.args = {"t.exe", "--tessivar-relaunched"};
  Run("\n");
  EXPECT_TRUE(elevation_.relaunches.empty());
  EXPECT_EQ(Output(), std::string("无法获得管理员权限，请以管理员身份运行Tessivar\n") + kClosing);
  EXPECT_TRUE(shell_.calls().empty());
}

// Elevated with the marker: the marker is dropped and the run goes on to the machine list, whose
// failure is reported by exit status.
TEST_F(RunFlowTest, MarkerOfAnElevatedCopyIsDropped) {
  elevation_.args = {"t.exe", "--tessivar-relaunched"};
  shell_.Fail("Get-VM : no Hyper-V\r\n", 1);
  Run("");
  EXPECT_TRUE(elevation_.relaunches.empty());
  EXPECT_EQ(Output(), std::string(kBanner) + "读取虚拟机列表错误：exit status 1\n" + kClosing);
}

TEST_F(RunFlowTest, VmQueryErrorEndsTheRunWithoutMenus) {
  // The warning line before the JSON keeps the output from decoding, so the run ends before any
  // menu.
  shell_.Answer("WARNING: something\r\n{\"Name\": \"a\", \"State\": 3}");
  EXPECT_EQ(Run("1\n"), 0) << "the menus' run ends with 0 on every path";
  ASSERT_EQ(shell_.calls().size(), 1u);
  EXPECT_EQ(shell_.calls()[0].command, inventory::kVmListCommand);
  EXPECT_EQ(Output().rfind(std::string(kBanner) + "读取虚拟机列表错误：", 0), 0u);
  EXPECT_EQ(Output().find("[1]"), std::string::npos);
  EXPECT_NE(Output().find(kClosing), std::string::npos);
  // The console is switched to UTF-8 once and restored once, even on this error path.
  EXPECT_EQ(console_->utf8_switches(), 1);
  EXPECT_EQ(console_->restores(), 1);
}

constexpr char kCheckedNoAdapter[] =
    "{\"Name\": \"Off VM\", \"GuestControlledCacheTypes\": false, \"LowMemoryMappedIoSpace\": 1, "
    "\"HighMemoryMappedIoSpace\": 2, \"GpuPartitionAdapters\": []}";

// Disable with machine 1 runs the list, the removal and the check, and never queries GPUs. The
// final "\n" answers the closing wait.
TEST_F(RunFlowTest, DisableNeverRunsTheGpuQuery) {
  shell_.Answer(kTwoVms);
  shell_.Answer("");
  shell_.Answer(kCheckedNoAdapter);
  EXPECT_EQ(Run("2\n1\n\n"), 0);
  EXPECT_EQ(shell_.commands(), (std::vector<std::string>{
                                   std::string(inventory::kVmListCommand),
                                   "Remove-VMGpuPartitionAdapter -VMName 'Off VM'",
                                   operations::CheckCommand({"Off VM", 3})}));
  EXPECT_EQ(Output(), std::string(kBanner) + kOperate + kVmMenu +
                          "-----------------------\n正在禁用虚拟机上的GPU-PV显卡\n"
                          "已经禁用虚拟机上的GPU-PV显卡\n" + kClosing);
}

TEST_F(RunFlowTest, DisableWithoutMachinesSaysSoWithoutAMenu) {
  // "[]" decodes to no machines, which reports that none are supported, as the second half shows.
  shell_.Answer("");  // Get-VM prints nothing for zero machines, which does not decode
  Run("2\n");
  EXPECT_NE(Output().find("读取虚拟机列表错误："), std::string::npos);

  shell_ = testing::FakeShell();
  shell_.Answer("[]");
  Run("2\n1\n");
  EXPECT_EQ(Output(), std::string(kBanner) + kOperate + "没有支持的虚拟机或显卡\n" + kClosing);
}

TEST_F(RunFlowTest, EnableWithoutPartitionableGpuShowsNoMenu) {
  shell_.Answer(kTwoVms);
  // Blank lines decode to no partitionable GPU, so no machine menu is shown although three queries
  // ran.
  shell_.Answer("\r\n\r\n");
  shell_.Answer("[]");
  Run("1\n1\n1\n");
  EXPECT_EQ(Output(), std::string(kBanner) + kOperate + "没有支持的虚拟机或显卡\n" + kClosing);
  EXPECT_EQ(shell_.calls().size(), 3u);
}

TEST_F(RunFlowTest, EnableWithGpusButNoMachines) {
  shell_.Answer("[]");
  shell_.Answer("Name : PCI#A\r\n");
  shell_.Answer("[]");
  Run("1\n");
  EXPECT_EQ(Output(), std::string(kBanner) + kOperate + "没有支持的虚拟机或显卡\n" + kClosing);
}

TEST_F(RunFlowTest, GpuQueryErrorIsReported) {
  shell_.Answer(kTwoVms);
  shell_.Fail("Get-VMHostPartitionableGpu : The term is not recognized\r\n", 1);
  Run("1\n");
  EXPECT_EQ(Output(), std::string(kBanner) + kOperate + "读取支持的显卡错误：exit status 1\n" +
                          kClosing);
}

TEST_F(RunFlowTest, EnableAsksMachineThenGpuThenRunsTheSteps) {
  shell_.Answer(kTwoVms);
  // The calls are the list, the GPUs, the adapters, six steps at indexes 3 to 8, the check at 9
  // and the registry at 10. Add is the second step.
  shell_.Answer("Name : \\\\?\\PCI#VEN_1#1\r\nMinPartitionVRAM : 0\r\n");
  shell_.Answer("{\"Name\": \"Card\", \"PNPDeviceID\": \"PCI\\\\VEN_1\\\\1\"}");
  // One empty answer for each of the six steps.
  for (int i = 0; i < 6; ++i) shell_.Answer("");
  shell_.Answer(
      "{\"GpuPartitionAdapters\": [\"\\\\\\\\?\\\\PCI#VEN_1#1\"], \"GuestControlledCacheTypes\": "
      "true, \"LowMemoryMappedIoSpace\": 1073741824, \"HighMemoryMappedIoSpace\": 34359738368}");
  Run("1\n1\n1\n");
  const std::string out = Output();
  const std::size_t vm_menu = out.find(kVmMenu);
  // The machine is chosen before the GPU.
  const std::size_t gpu_menu = out.find("[1] Card\n选择要虚拟化的GPU-PV显卡：");
  ASSERT_NE(vm_menu, std::string::npos);
  ASSERT_NE(gpu_menu, std::string::npos);
  EXPECT_LT(vm_menu, gpu_menu);
  EXPECT_NE(out.find("[6] 配置虚拟机最大内存映射I/O ....\n" + std::string(kClosing)),
            std::string::npos);
  // The six steps, the check, then the registry query of the linked adapter for the driver
  // package.
  ASSERT_EQ(shell_.calls().size(), 11u);
  EXPECT_EQ(shell_.calls()[4].command,
            "Add-VMGpuPartitionAdapter -VMName 'Off VM' -InstancePath '\\\\?\\PCI#VEN_1#1'");
  EXPECT_EQ(shell_.calls()[9].command, operations::CheckCommand({"Off VM", 3}));
  EXPECT_EQ(shell_.calls()[10].command, inventory::DriverRegistryCommand("PCI\\VEN_1\\1"));
}

TEST_F(RunFlowTest, UpdateRefusesAMachineThatIsNotOffBeforeTheGpuMenu) {
  shell_.Answer(kTwoVms);
  shell_.Answer("Name : \\\\?\\PCI#VEN_1#1\r\n");
  shell_.Answer("{\"Name\": \"Card\", \"PNPDeviceID\": \"PCI\\\\VEN_1\\\\1\"}");
  // Machine 2 is the running one. It is refused right after its selection, so no GPU menu is shown
  // and its adapters are never read.
  Run("3\n2\n");
  EXPECT_EQ(Output(), std::string(kBanner) + kOperate + kVmMenu +
                          "-----------------------\n要更新GPU-PV显卡驱动程序的虚拟机没有关机\n" +
                          kClosing);
  EXPECT_EQ(shell_.calls().size(), 3u) << "the machine's adapters are not read either";
}

// The GPU menu shows only where the machine's adapters do not name one GPU that the host lists.
TEST_F(RunFlowTest, UpdateTakesTheGpuOfTheMachinesOnlyAdapter) {
  // Two GPUs, separated by a blank line.
  constexpr char kGpus[] = "Name : \\\\?\\PCI#VEN_1#1\r\n\r\nName : \\\\?\\PCI#VEN_2#2\r\n";
  constexpr char kAdapters[] =
      "[{\"Name\": \"Card One\", \"PNPDeviceID\": \"PCI\\\\VEN_1\\\\1\"},"
      " {\"Name\": \"Card Two\", \"PNPDeviceID\": \"PCI\\\\VEN_2\\\\2\"}]";
  const std::string gpu_menu = "[1] Card One\n[2] Card Two\n选择要虚拟化的GPU-PV显卡：";
  const std::string no_package =
      "-----------------------\n找不到该显卡的驱动程序文件，没有可写入的驱动程序包\n"
      "没有更新虚拟机中的GPU-PV显卡驱动程序，虚拟机中的文件没有改动\n";
  const struct {
    std::string what;
    std::string adapters;  // the check's GpuPartitionAdapters
    std::string input;
    std::string shown;  // between the machine menu and the update's own lines
    std::string registry;  // the device of the GPU whose package is looked for
  } cases[] = {
      {"one adapter", "[\"\\\\\\\\?\\\\PCI#VEN_2#2\"]", "3\n1\n", "虚拟机的GPU-PV显卡：Card Two\n",
       "PCI\\VEN_2\\2"},
      {"no adapter", "[]", "3\n1\n2\n", gpu_menu, "PCI\\VEN_2\\2"},
      {"two adapters", "[\"\\\\\\\\?\\\\PCI#VEN_2#2\", \"\\\\\\\\?\\\\PCI#VEN_1#1\"]", "3\n1\n1\n",
       gpu_menu, "PCI\\VEN_1\\1"},
      {"an adapter of a GPU the host does not list", "\"\\\\\\\\?\\\\PCI#VEN_3#3\"", "3\n1\n1\n",
       gpu_menu, "PCI\\VEN_1\\1"},
  };
  // A fresh shell is used for each case, so its four queued answers line up with the list, GPU,
  // adapter and check queries.
  for (const auto& c : cases) {
    shell_ = testing::FakeShell();
    shell_.Answer(kTwoVms);
    shell_.Answer(kGpus);
    shell_.Answer(kAdapters);
    shell_.Answer(
        "{\"Name\": \"Off VM\", \"GuestControlledCacheTypes\": false, \"LowMemoryMappedIoSpace\": "
        "1, \"HighMemoryMappedIoSpace\": 2, \"GpuPartitionAdapters\": " +
        c.adapters + "}");
    Run(c.input);
    EXPECT_EQ(Output(), std::string(kBanner) + kOperate + kVmMenu + c.shown + no_package + kClosing)
        << c.what;
    const std::vector<std::string> commands = shell_.commands();
    ASSERT_EQ(commands.size(), 5u) << c.what;
    EXPECT_EQ(commands[3], operations::CheckCommand({"Off VM", 3})) << c.what;
    EXPECT_EQ(commands[4], inventory::DriverRegistryCommand(c.registry)) << c.what;
  }

  // The adapters cannot be read: no menu, no update.
  shell_ = testing::FakeShell();
  shell_.Answer(kTwoVms);
  shell_.Answer(kGpus);
  shell_.Answer(kAdapters);
  shell_.Answer("not JSON");
  Run("3\n1\n");
  // The error line starts with the adapter message, followed by the JSON error text and then the
  // raw output, before the closing.
  EXPECT_EQ(Output().substr(0, Output().find("：json")),
            std::string(kBanner) + kOperate + kVmMenu + "读取虚拟机的GPU-PV显卡错误");
  EXPECT_NE(Output().find("not JSON\n" + std::string(kClosing)), std::string::npos) << Output();
  EXPECT_EQ(shell_.calls().size(), 4u);
}

TEST_F(RunFlowTest, MachineWhoseNameAnotherHasIsListedButNotChanged) {
  constexpr char kDuplicates[] =
      "[{\"Name\": \"Dup\", \"State\": 3}, {\"Name\": \"Solo\", \"State\": 3},"
      " {\"Name\": \"dUP\", \"State\": 3}]";
  const std::string menu = "[1] Dup\n[2] Solo\n[3] dUP\n选择要操作GPU-PV的虚拟机：";
  const std::string refused =
      "-----------------------\n虚拟机名称不唯一，请先重命名该虚拟机\n" + std::string(kClosing);
  shell_.Answer(kDuplicates);
  // For disable, the duplicate is refused after it is selected, and only the list was queried.
  Run("2\n3\n");
  EXPECT_EQ(Output(), std::string(kBanner) + kOperate + menu + refused);
  EXPECT_EQ(shell_.calls().size(), 1u);

  shell_ = testing::FakeShell();
  shell_.Answer(kDuplicates);
  shell_.Answer("Name : \\\\?\\PCI#VEN_1#1\r\n");
  shell_.Answer("[]");
  // For enable, the refusal comes after the GPU menu, so the GPU and adapter queries run but no
  // step does.
  Run("1\n1\n1\n");
  EXPECT_EQ(Output(), std::string(kBanner) + kOperate + menu + "[1] \\\\?\\PCI#VEN_1#1\n" +
                          "选择要虚拟化的GPU-PV显卡：" + refused);
  EXPECT_EQ(shell_.calls().size(), 3u);

  // The other machine's name is its own: it is changed as usual.
  shell_ = testing::FakeShell();
  shell_.Answer(kDuplicates);
  Run("2\n2\n");
  ASSERT_EQ(shell_.calls().size(), 3u);
  EXPECT_EQ(shell_.commands()[1], "Remove-VMGpuPartitionAdapter -VMName 'Solo'");
}

TEST_F(RunFlowTest, EndOfInputInAMenuGoesToTheClosingStep) {
  shell_.Answer(kTwoVms);
  // 7 is out of range, then input ends. The menu repeats once, each display followed by a newline,
  // and the run goes straight to the closing.
  Run("2\n7\n");
  EXPECT_EQ(Output(), std::string(kBanner) + kOperate + kVmMenu + "\n" + kVmMenu + "\n" +
                          kClosing);
  EXPECT_EQ(shell_.calls().size(), 1u);
}

TEST_F(RunFlowTest, ClosingWaitEndsAtLineFeedEndOfInputOrNonBlank) {
  struct Case {
    std::string tail;      // what follows the menu answers
    std::size_t consumed;  // bytes of the tail that the wait takes
  } cases[] = {
      {"\n", 1},
      {"  \t\xE3\x80\x80\r\nmore", 8},
      {"", 0},
      {"x\n", 1},
      {"\xE4\xB8\xAD\n", 3},
  };
  for (const Case& c : cases) {
    shell_ = testing::FakeShell();
    // A failing machine list reaches the closing step without any menu, so the wait sees the whole
    // input.
    shell_.Fail("", 1);
    // The menus' reader never runs here, so the wait reads the input from its start.
    Run(c.tail);
    EXPECT_EQ(console_->consumed(), c.consumed) << c.tail;
    EXPECT_EQ(Output().substr(Output().size() - std::string(kClosing).size()), kClosing);
  }
}

}  // namespace
}  // namespace tessivar::cmd
