// Tests of the overview's decisions that need no disk: which machines are never mounted and why,
// the calls made for all of them, and a failed query. The guests read from disk are covered end
// to end (tests/e2e/check_all_test.py).
#include "operations/overview.h"

#include <gtest/gtest.h>

#include "fileutil/tree.h"
#include "inventory/overview_query.h"
#include "support/fake_shell.h"
#include "support/memory_file_system.h"

namespace tessivar::operations {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class NoHasher final : public platform::Hasher {
 public:
  Result<platform::Sha256Digest> Sha256(platform::File&) override { return Error{"unused"}; }
};

constexpr char kGpu[] = "\\\\?\\PCI#VEN_10DE&DEV_2860#4&1#{064092b3}\\GPUPARAV";

TEST(OverviewTest, MachinesThatCannotBeCheckedAreNeverMounted) {
  testing::MemoryFileSystem fs;
  ASSERT_TRUE(fileutil::MakeDirectories(fs, "M:\\Store\\FileRepository\\nv.inf_amd64_1").ok());
  ASSERT_TRUE(fs.OpenForWriting("M:\\Store\\FileRepository\\nv.inf_amd64_1\\u.dll", false).ok());
  testing::FakeShell shell;
  const std::string machine =
      R"({"Name":"%s","State":%d,"GpuPartitionAdapters":"%a","HardDrives":[%d],)"
      R"("PassThroughDrives":[%p]})";
  const auto record = [&](std::string name, int state, std::string adapter, std::string drives,
                          std::string pass_through = "") {
    std::string m = machine;
    m.replace(m.find("%s"), 2, name);
    m.replace(m.find("%d"), 2, std::to_string(state));
    m.replace(m.find("%a"), 2, adapter);
    m.replace(m.find("%d"), 2, drives);
    m.replace(m.find("%p"), 2, pass_through);
    return m;
  };
  std::string gpu_json = kGpu;
  for (std::size_t i = 0; (i = gpu_json.find('\\', i)) != std::string::npos; i += 2) {
    gpu_json.insert(i, "\\");
  }
  shell.Answer("[" + record("running", 2, gpu_json, R"("Z:\\r.vhdx")") + "," +
               record("moved", 3, "\\\\\\\\?\\\\PCI#GONE", R"("Z:\\m.vhdx")") + "," +
               record("attached", 3, gpu_json, R"("Z:\\a.vhdx")") + "," +
               record("passthrough", 3, gpu_json, R"("Disk 2 30.00 GB Bus 0 Lun 0 Target 0")",
                      R"("Disk 2 30.00 GB Bus 0 Lun 0 Target 0")") +
               "," + record("nodisk", 3, gpu_json, "") + "," +
               // A file that Get-VHD does not report is refused as entry 3 refuses it, not
               // taken for a pass-through disk (update-all would pick it, entry 3 refuse it).
               record("unlisted", 3, gpu_json, R"("Z:\\u.vhdx","Z:\\p.vhdx")") + "," +
               R"({"Name":"plain","State":3,"GpuPartitionAdapters":null,"HardDrives":null,)"
               R"("PassThroughDrives":null}])");
  shell.Answer(std::string("Name : ") + kGpu + "\r\n");  // Get-VMHostPartitionableGpu
  shell.Answer(R"({"Name":"RTX","PNPDeviceID":"PCI\\VEN_10DE&DEV_2860\\4&1",)"
               R"("InstalledDisplayDrivers":"M:\\Store\\FileRepository\\nv.inf_amd64_1\\u.dll"})");
  shell.Answer(R"([{"Path":"Z:\\r.vhdx","Attached":false},{"Path":"Z:\\m.vhdx","Attached":false},)"
               R"({"Path":"Z:\\a.vhdx","Attached":true,"DiskNumber":4},)"
               R"({"Path":"Z:\\u.vhdx","Attached":false}])");
  NoHasher hasher;
  OverviewServices services{shell, fs, hasher, &Lower, "", nullptr};
  std::vector<std::string> seen;
  const Overview o =
      GetOverview(services, [&](const MachineOverview& m) { seen.push_back(m.Vm.Name); });
  ASSERT_FALSE(o.error) << o.error->message();
  EXPECT_EQ(o.WithoutAdapter, 1u);
  ASSERT_EQ(o.All.size(), 7u);
  EXPECT_EQ(o.All[6].Name, "plain");
  ASSERT_EQ(o.Machines.size(), 6u);
  EXPECT_EQ(seen, (std::vector<std::string>{"running", "moved", "attached", "passthrough", "nodisk",
                                            "unlisted"}));
  const MachineOverview::Reason want[] = {
      MachineOverview::kNotOff,   MachineOverview::kUnknownGpu,
      MachineOverview::kAttached, MachineOverview::kPassThroughOnly,
      MachineOverview::kNoDisk,   MachineOverview::kUnreadable};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(o.Machines[i].GuestStatus, MachineOverview::kUnchecked) << i;
    EXPECT_EQ(o.Machines[i].UncheckedReason, want[i]) << o.Machines[i].Vm.Name;
    EXPECT_FALSE(o.Machines[i].NeedsUpdate());
  }
  ASSERT_NE(o.Machines[0].Gpu, nullptr);
  EXPECT_EQ(GpuLabel(*o.Machines[0].Gpu), "RTX");
  EXPECT_EQ(o.Machines[1].Gpu, nullptr);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(o.All[o.Machines[i].Index].Name, seen[i]);
  EXPECT_EQ(o.Machines[2].Detail, "虚拟机的磁盘已经挂载在主机上：Z:\\a.vhdx\n");
  EXPECT_EQ(o.Machines[5].Detail, "无法读取虚拟磁盘的状态：Z:\\p.vhdx\n");
  // All machines in two queries, the GPUs in two, one registry query for the GPU in use.
  const std::vector<std::string> commands = shell.commands();
  ASSERT_EQ(commands.size(), 5u);
  EXPECT_EQ(commands[0], inventory::kMachinesCommand);
  EXPECT_EQ(commands[3], inventory::kMachineDisksCommand);
  for (const std::string& c : commands) EXPECT_EQ(c.find("Mount-VHD"), std::string::npos) << c;
}

// A machine whose disk file is missing fails every machine's Get-VHD (exit status 1): each machine
// to be read then asks for its own disks, and only the one whose query fails is unreadable, with
// the shell's words.
TEST(OverviewTest, AFailedDiskListIsAskedMachineByMachine) {
  testing::MemoryFileSystem fs;
  ASSERT_TRUE(fileutil::MakeDirectories(fs, "M:\\S\\nv.inf_amd64_1").ok());
  ASSERT_TRUE(fs.OpenForWriting("M:\\S\\nv.inf_amd64_1\\u.dll", false).ok());
  testing::FakeShell shell;
  std::string gpu_json = kGpu;
  for (std::size_t i = 0; (i = gpu_json.find('\\', i)) != std::string::npos; i += 2) {
    gpu_json.insert(i, "\\");
  }
  const auto record = [&](const std::string& name, const std::string& drives,
                          const std::string& pass_through) {
    return R"({"Name":")" + name + R"(","State":3,"GpuPartitionAdapters":")" + gpu_json +
           R"(","HardDrives":[)" + drives + R"(],"PassThroughDrives":[)" + pass_through + "]}";
  };
  shell.Answer("[" + record("lost", R"("Z:\\gone.vhdx")", "") + "," +
               record("held", R"("Z:\\held.vhdx")", "") + "," +
               record("direct", R"("Disk 2")", R"("Disk 2")") + "]");
  shell.Answer(std::string("Name : ") + kGpu + "\r\n");
  shell.Answer(R"({"Name":"RTX","PNPDeviceID":"PCI\\VEN_10DE&DEV_2860\\4&1",)"
               R"("InstalledDisplayDrivers":"M:\\S\\nv.inf_amd64_1\\u.dll"})");
  const std::string gone =
      "Get-VHD : Getting the mounted storage instance for the path 'Z:\\gone.vhdx' failed.\r\n";
  shell.Fail(gone + R"({"Path":"Z:\\held.vhdx","Attached":true,"DiskNumber":3})");
  shell.Answer("");  // the registry query
  shell.Fail(gone);  // lost's own
  shell.Answer(R"({"Path":"Z:\\held.vhdx","Attached":true,"DiskNumber":3})");  // held's own
  NoHasher hasher;
  OverviewServices services{shell, fs, hasher, &Lower, "", nullptr};
  const Overview o = GetOverview(services, {});
  ASSERT_FALSE(o.error) << o.error->message();
  ASSERT_EQ(o.Machines.size(), 3u);
  EXPECT_EQ(o.Machines[0].UncheckedReason, MachineOverview::kUnreadable);
  EXPECT_EQ(o.Machines[0].Detail,
            "exit status 1\nGet-VHD : Getting the mounted storage instance for the path "
            "'Z:\\gone.vhdx' failed.\n");
  EXPECT_EQ(o.Machines[1].UncheckedReason, MachineOverview::kAttached);
  EXPECT_EQ(o.Machines[2].UncheckedReason, MachineOverview::kPassThroughOnly);
  const std::vector<std::string> commands = shell.commands();
  ASSERT_EQ(commands.size(), 7u);
  EXPECT_EQ(commands[3], inventory::kMachineDisksCommand);
  // The names only through their literals; the pass-through machine needs no list.
  EXPECT_EQ(commands[5], inventory::VirtualDiskCommand("lost"));
  EXPECT_EQ(commands[6], inventory::VirtualDiskCommand("held"));
}

TEST(OverviewTest, AFailedQueryIsTheAnswer) {
  testing::MemoryFileSystem fs;
  testing::FakeShell shell;
  shell.Fail("Get-VM : no Hyper-V\r\n");
  NoHasher hasher;
  OverviewServices services{shell, fs, hasher, &Lower, "", nullptr};
  const Overview o = GetOverview(services, {});
  ASSERT_TRUE(o.error);
  EXPECT_NE(o.error->message().find("Get-VM : no Hyper-V"), std::string::npos);
  EXPECT_TRUE(o.Machines.empty());
  EXPECT_EQ(shell.calls().size(), 1u);
}

}  // namespace
}  // namespace tessivar::operations
