// Tests of the update operation against a scripted Hyper-V host whose disks are trees of an
// in-memory file system: a mount at a folder makes the partition's tree appear below it.
#include "operations/update_guest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fileutil/tree.h"
#include "inventory/disk_query.h"
#include "inventory/driver_registry.h"
#include "support/memory_file_system.h"
#include "support/printing_console.h"
#include "support/probe_file_system.h"

namespace tessivar::operations {
namespace {

using testing::MemoryFileSystem;
using testing::PathError;
using testing::RenameError;
using testing::ProbeFileSystem;

std::string JsonText(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// ConvertTo-Json as Windows PowerShell 5.1 prints it: CR LF, four blanks of indentation, two after
// the colon; one object alone, several in an array, none as nothing. Values come rendered.
using JsonObject = std::vector<std::pair<std::string, std::string>>;
std::string Json51(const std::vector<JsonObject>& objects) {
  if (objects.empty()) return "";
  const bool list = objects.size() > 1;
  const std::string indent = list ? "        " : "    ";
  std::string out = list ? "[\r\n" : "";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    out += list ? "    {\r\n" : "{\r\n";
    for (std::size_t m = 0; m < objects[i].size(); ++m) {
      out += indent + JsonText(objects[i][m].first) + ":  " + objects[i][m].second;
      out += m + 1 < objects[i].size() ? ",\r\n" : "\r\n";
    }
    out += list ? (i + 1 < objects.size() ? "    },\r\n" : "    }\r\n") : "}\r\n";
  }
  return out + (list ? "]\r\n" : "");
}

std::string Bool(bool b) { return b ? "true" : "false"; }

constexpr char kEfi[] = "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}";
constexpr char kData[] = "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}";
constexpr char kLinux[] = "{0fc63daf-8483-4772-8e79-3d69d8477de4}";
constexpr char kRecovery[] = "{de94bba4-06d1-4d40-a16a-bfd50179d6ac}";

// A Hyper-V host with the machine's disks; answers the commands the update sends, as exact
// texts, and the driver registry query.
class DiskHost final : public inventory::Shell {
 public:
  struct Part {
    std::int64_t number = 0;
    std::string gpt;
    std::optional<std::int64_t> mbr;
    std::uint64_t size = 0;
    std::string volume;  // the tree in memory; empty: Add-PartitionAccessPath fails
  };
  struct Disk {
    Disk(std::string p, std::int64_t n, std::vector<Part> ps)
        : path(std::move(p)), number(n), parts(std::move(ps)) {}
    std::string path;
    std::int64_t number = 0;
    std::vector<Part> parts;
    std::int64_t vhd_type = 3;
    std::string parent;
    bool attached = false;
    bool offline = false;
    bool read_only = false;
    std::optional<std::int64_t> offline_reason;  // while offline; default 1, the SAN policy
    std::string offline_reason_json;             // in its place, as given: a text, a fraction
    bool set_disk_ignored = false;                // Set-Disk succeeds and changes nothing
    std::string style = "GPT";                    // as Windows PowerShell 5.1 gives it
  };
  struct Call {
    std::string command;
    std::int64_t width;
    bool own_group;
  };
  // The `skip`+1-th command that starts with `prefix` fails with `output`; a failing mount
  // attaches the disk all the same when `attach`.
  struct Fault {
    std::string prefix;
    std::string output;
    int skip = 0;
    bool attach = false;
    int times = -1;  // how many calls fail; -1: every one
  };

  explicit DiskHost(MemoryFileSystem& fs) : fs_(fs) {}

  std::vector<Disk> disks;
  std::vector<std::int64_t> pass_through;
  std::string registry;  // the registry query's answer
  std::string pnp;
  std::vector<Fault> faults;
  std::function<void(const std::string&)> before;  // called with each command first

  using inventory::Shell::Run;
  // The session's texts of several statements are run statement by statement, as the shell runs
  // them; calls() lists each command, starts() the texts.
  inventory::ShellResult Run(std::string_view text, std::int64_t width,
                             const platform::LaunchOptions& options) override {
    const std::string command(text);
    starts_.push_back(command);
    if (command.rfind(kStop, 0) == 0) return OpenText(command, options);
    if (command.find("; $?") != std::string::npos) return BatchText(command, options);
    return One(command, width, options);
  }

  const std::vector<std::string>& starts() const { return starts_; }
  // Whether a text of its own started with `prefix`.
  bool Started(std::string_view prefix) const {
    for (const std::string& text : starts_) {
      if (text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  static constexpr std::string_view kStop = "$ErrorActionPreference = 'Stop'";

  // ConvertTo-Json -Compress of an answer of Json51.
  static std::string Compact(const std::string& json) {
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
      const char c = json[i];
      if (in_string) {
        out.push_back(c);
        if (c == '\\' && i + 1 < json.size()) {
          out.push_back(json[++i]);
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
        out.push_back(c);
      } else if (c != ' ' && c != '\r' && c != '\n') {
        out.push_back(c);
      }
    }
    return out;
  }

  // Each file's mount, its disk and its partitions, up to the first failure.
  inventory::ShellResult OpenText(const std::string& text, const platform::LaunchOptions& options) {
    std::string output;
    std::size_t at = 0;
    constexpr std::string_view kNext = "; $d = ";
    while ((at = text.find(kNext, at)) != std::string::npos) {
      at += kNext.size();
      const std::string head = text.substr(at, text.find(" | Get-Disk", at) - at);
      std::string mount;
      for (const Disk& d : disks) {
        const std::string path = "Mount-VHD " + inventory::PsParameter("-Path", d.path);
        if (head == path + " -NoDriveLetter -PassThru") mount = inventory::MountVhdCommand(d.path);
        if (head == path + " -ReadOnly -NoDriveLetter -PassThru") {
          mount = inventory::MountVhdReadOnlyCommand(d.path);
        }
      }
      if (mount.empty()) return Failed(output + "unexpected mount: " + head);
      const inventory::ShellResult mounted = One(mount, -1, options);
      if (mounted.error) return {output + mounted.output, mounted.error};
      const std::string disk = Compact(mounted.output);
      output += disk + "\r\n";
      const std::size_t comma = disk.find(',');
      const std::string number = disk.substr(10, comma - 10);
      const inventory::ShellResult listed =
          One(inventory::PartitionCommand(std::stoll(number)), 0, options);
      if (listed.error) return {output + listed.output, listed.error};
      std::string parts = Compact(listed.output);
      for (std::size_t p = 0; (p = parts.find("{\"PartitionNumber\"", p)) != std::string::npos;) {
        parts.insert(p + 1, "\"DiskNumber\":" + number + ",");
        p += 20;
      }
      if (!parts.empty()) output += parts + "\r\n";
    }
    return {output, std::nullopt};
  }

  // Each command, then True or False: every one runs whatever failed before it.
  inventory::ShellResult BatchText(const std::string& text, const platform::LaunchOptions& options) {
    std::string output;
    std::size_t from = 0;
    std::size_t end = 0;
    while ((end = text.find("; $?", from)) != std::string::npos) {
      const inventory::ShellResult run = One(text.substr(from, end - from), -1, options);
      output += run.output + (run.error ? "False\r\n" : "True\r\n");
      from = end + 4;
      if (text.compare(from, 2, "; ") == 0) from += 2;
    }
    return {output, std::nullopt};
  }

  inventory::ShellResult One(const std::string& command, std::int64_t width,
                             const platform::LaunchOptions& options) {
    calls_.push_back({command, width, options.own_process_group});
    if (before) before(command);
    for (Fault& fault : faults) {
      if (command.rfind(fault.prefix, 0) != 0 || fault.times == 0 || fault.skip-- > 0) continue;
      if (fault.times > 0) --fault.times;
      if (fault.attach) {
        if (Disk* d = ByMount(command)) d->attached = true;
      }
      return {fault.output, Error{"exit status 1", 1}};
    }
    return Answer(command);
  }

 public:
  const std::vector<Call>& calls() const { return calls_; }
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.command);
    return out;
  }
  bool Sent(std::string_view prefix) const {
    for (const Call& c : calls_) {
      if (c.command.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  static inventory::ShellResult Failed(std::string output) {
    return {std::move(output), Error{"exit status 1", 1}};
  }

  static std::string DiskJson(const Disk& d) {
    return Json51({{{"Number", std::to_string(d.number)},
                    {"IsOffline", Bool(d.offline)},
                    {"OfflineReason", !d.offline                     ? "null"
                                      : !d.offline_reason_json.empty() ? d.offline_reason_json
                                      : std::to_string(d.offline_reason.value_or(1))},
                    {"IsReadOnly", Bool(d.read_only)},
                    {"PartitionStyle", d.style == "GPT" ? "2" : d.style == "MBR" ? "1"
                                       : d.style == "RAW" ? "0" : JsonText(d.style)},
                    {"NumberOfPartitions", std::to_string(d.parts.size())}}});
  }

  Disk* ByMount(const std::string& command) {
    for (Disk& d : disks) {
      if (command == inventory::MountVhdCommand(d.path)) return &d;
      if (command == inventory::MountVhdReadOnlyCommand(d.path)) {
        d.read_only = true;  // as the disk then shows itself
        return &d;
      }
    }
    return nullptr;
  }

  // The folder of an access-path command: the literal after -AccessPath, quotes undone.
  static std::string Folder(const std::string& command) {
    const std::size_t at = command.find("-AccessPath '");
    std::string folder;
    for (std::size_t i = at + 13; i < command.size(); ++i) {
      if (command[i] == '\'') {
        if (i + 1 < command.size() && command[i + 1] == '\'') {
          folder += '\'';
          ++i;
          continue;
        }
        break;
      }
      folder += command[i];
    }
    return folder;
  }

  inventory::ShellResult Answer(const std::string& command) {
    if (!pnp.empty() && command == inventory::DriverRegistryCommand(pnp)) {
      return registry.empty() ? Failed("no registry") : inventory::ShellResult{registry, {}};
    }
    if (command.rfind("Get-VM -Name ", 0) == 0 &&
        command.find(" | Get-VMHardDiskDrive | ") != std::string::npos) {
      std::vector<JsonObject> drives;
      for (const Disk& d : disks) {
        drives.push_back({{"Path", JsonText(d.path)},
                          {"DiskNumber", "null"},
                          {"ControllerType", "1"},
                          {"ControllerNumber", "0"},
                          {"ControllerLocation", std::to_string(drives.size())}});
      }
      for (const std::int64_t n : pass_through) {
        drives.push_back({{"Path", JsonText("Disk " + std::to_string(n) + " 2.00 GB Bus 0")},
                          {"DiskNumber", std::to_string(n)},
                          {"ControllerType", "1"}});
      }
      return {Json51(drives), {}};
    }
    if (command.rfind("Get-VM -Name ", 0) == 0) {
      std::vector<JsonObject> vhds;
      for (const Disk& d : disks) {
        vhds.push_back({{"Path", JsonText(d.path)},
                        {"VhdType", std::to_string(d.vhd_type)},
                        {"ParentPath", d.parent.empty() ? "\"\"" : JsonText(d.parent)},
                        {"Attached", Bool(d.attached)},
                        {"DiskNumber", d.attached ? std::to_string(d.number) : "null"}});
      }
      return {Json51(vhds), {}};
    }
    if (Disk* d = ByMount(command)) {
      if (d->attached) return Failed("Mount-VHD : The process cannot access the file\r\n");
      d->attached = true;
      return {DiskJson(*d), {}};
    }
    for (Disk& d : disks) {
      if (command == inventory::DiskCommand(d.number) && d.attached) return {DiskJson(d), {}};
      if (command == inventory::SetDiskOnlineCommand(d.number)) {
        d.offline = d.offline && d.set_disk_ignored;
        return {"", {}};
      }
      if (command == inventory::SetDiskOfflineCommand(d.number)) {
        d.offline = true;
        return {"", {}};
      }
      if (command == inventory::SetDiskWritableCommand(d.number)) {
        d.read_only = d.read_only && d.set_disk_ignored;
        return {"", {}};
      }
      if (command == inventory::PartitionCommand(d.number) && d.attached) {
        // As Windows: a disk without partitions has none to list.
        if (d.parts.empty() || d.style == "RAW") {
          return Failed("Get-Partition : No MSFT_Partition objects found\r\n");
        }
        std::vector<JsonObject> parts;
        for (const Part& p : d.parts) {
          parts.push_back({{"PartitionNumber", std::to_string(p.number)},
                           {"Type", "\"Basic\""},
                           {"GptType", p.gpt.empty() ? "null" : JsonText(p.gpt)},
                           {"MbrType", p.mbr ? std::to_string(*p.mbr) : "null"},
                           {"Size", std::to_string(p.size)},
                           {"AccessPaths", "null"}});
        }
        return {Json51(parts), {}};
      }
      if (command == inventory::DismountVhdCommand(d.path)) {
        if (!d.attached) return Failed("Dismount-VHD : The disk is not attached\r\n");
        d.attached = false;
        return {"", {}};
      }
      for (const Part& p : d.parts) {
        const std::string folder = Folder(command);
        if (command == inventory::AddAccessPathCommand(d.number, p.number, folder)) {
          if (p.volume.empty() || !d.attached) return Failed("The parameter is incorrect.\r\n");
          if (!fs_.MountAt(folder, p.volume).ok()) return Failed("The folder is not empty.\r\n");
          return {"", {}};
        }
        if (command == inventory::RemoveAccessPathCommand(d.number, p.number, folder)) {
          if (!fs_.DeleteMountPoint(folder).ok()) return Failed("No such access path.\r\n");
          return {"", {}};
        }
      }
    }
    return Failed("unexpected command: " + command);
  }

  MemoryFileSystem& fs_;
  std::vector<Call> calls_;
  std::vector<std::string> starts_;
};

// An interruption that the test triggers; records when the stretch ended.
class FakeInterruption final : public platform::Interruption {
 public:
  const std::atomic<bool>& Begin() override {
    ++begins;
    return flag;
  }
  void End() override {
    ++ends;
    output_at_end = console->output();
  }

  std::atomic<bool> flag{false};
  testing::PrintingConsole* console = nullptr;
  int begins = 0;
  int ends = 0;
  std::string output_at_end;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr char kStore[] = "M:\\Windows\\System32\\DriverStore\\FileRepository";
constexpr char kVolume[] = "M:\\vol\\1";
constexpr char kFolder[] = "M:\\Temp\\tessivar-4242-1";
constexpr char kRepo[] = "Windows\\System32\\HostDriverStore\\FileRepository";
// Quotes, Chinese, blanks, brackets and the stop-parsing token, all in one path.
constexpr char kDiskPath[] = "D:\\虚拟机\\it's [1] --% 盘.vhdx";

constexpr char kSeparator[] = "-----------------------\n";
constexpr char kStep1[] = "[1] 正在查找虚拟机的磁盘 ....\n";
constexpr char kStep2[] = "[2] 正在挂载虚拟机的磁盘 ....\n";
constexpr char kStep3[] = "[3] 正在写入GPU-PV显卡驱动程序 ....\n";
constexpr char kStep4[] = "[4] 正在删除旧版本的驱动程序 ....\n";
constexpr char kStep5[] = "[5] 正在卸载虚拟机的磁盘 ....\n";
constexpr char kUnchanged[] = "没有更新虚拟机中的GPU-PV显卡驱动程序，虚拟机中的文件没有改动\n";

// Everything one run sees, made afresh for each case.
struct World {
  MemoryFileSystem memory;
  ProbeFileSystem probe{memory};
  DiskHost host{memory};
  testing::PrintingConsole console;
  FakeInterruption interruption;
  std::size_t choice = 1;
  std::function<void()> at_menu;  // called while the menu waits for its answer
  std::vector<std::vector<std::string>> menus;
  std::vector<int> pauses;  // between tries of a shell command, in milliseconds
};

class UpdateGuestTest : public ::testing::Test {
 public:
  void SetUp() override { Reset(); }

  // A host whose store holds the package (one folder, two CopyToVm files) and a version the host
  // still has, and one machine disk whose partition 3 holds a guest with an earlier version.
  void Reset() {
    w_ = std::make_unique<World>();
    Put(Store("nv.inf_amd64_new\\nvldumdx.dll"), "umd-new");
    Put(Store("nv.inf_amd64_new\\sub\\nvcuda64.dll"), "cuda64-new");
    Put(Store("nv.inf_amd64_new\\sub\\nvcuda32.dll"), "cuda32-new");
    Put(Store("nv.inf_amd64_kept\\nvldumdx.dll"), "umd-kept-host");
    adapter_.InstalledDisplayDrivers = Store("nv.inf_amd64_new\\nvldumdx.dll");
    gpu_.GpuInfo = &adapter_;
    host().pnp = adapter_.PNPDeviceID;
    host().registry =
        "[{\"Key\": \"Enum\", \"Name\": \"Driver\", \"Text\": "
        "\"{4d36e968-e325-11ce-bfc1-08002be10318}\\\\0001\"},\r\n"
        "{\"Key\": \"CopyToVmOverwrite\", \"Name\": \"cuda\", \"Text\": "
        "\"sub\\\\nvcuda64.dll\"},\r\n"
        "{\"Key\": \"CopyToVmOverwrite\", \"Name\": \"cuda\", \"Text\": \"nvcuda.dll\"},\r\n"
        "{\"Key\": \"CopyToVmOverwriteWow64\", \"Name\": \"c\", \"Text\": "
        "\"sub\\\\nvcuda32.dll\"},\r\n"
        "{\"Key\": \"CopyToVmOverwriteWow64\", \"Name\": \"c\", \"Text\": \"nvcuda.dll\"}]\r\n";
    Guest(kVolume);
    host().disks = {{kDiskPath,
                     5,
                     {{1, kEfi, {}, 100 << 20, ""},
                      {3, kData, {}, std::uint64_t{127} << 30, kVolume},
                      {4, kRecovery, {}, 600 << 20, ""}}}};
    w_->interruption.console = &w_->console;
  }

  // A guest's Windows partition with an earlier version of the package in place.
  void Guest(const std::string& volume) {
    Put(volume + "\\Windows\\System32\\config\\SYSTEM", "hive");
    Put(volume + "\\" + kRepo + "\\nv.inf_amd64_new\\nvldumdx.dll", "umd-stale");
    Put(volume + "\\" + kRepo + "\\nv.inf_amd64_new\\stale.dll", "stale");
    Put(volume + "\\" + kRepo + "\\nv.inf_amd64_old\\nvldumdx.dll", "umd-old");
    Put(volume + "\\" + kRepo + "\\nv.inf_amd64_kept\\nvldumdx.dll", "umd-kept");
    Put(volume + "\\" + kRepo + "\\other.inf_amd64_x\\o.dll", "other");
    Put(volume + "\\Windows\\System32\\nvcuda.dll", "cuda-old");
    Put(volume + "\\Windows\\SysWOW64\\nvcuda.dll", "cuda32-old");
  }

  MemoryFileSystem& memory() { return w_->memory; }
  ProbeFileSystem& probe() { return w_->probe; }
  DiskHost& host() { return w_->host; }
  const std::string& Output() const { return w_->console.output(); }

  static std::string Store(const std::string& relative) {
    return std::string(kStore) + "\\" + relative;
  }
  static std::string InGuest(const std::string& relative) {
    return std::string(kVolume) + "\\" + relative;
  }
  static std::string InRepo(const std::string& relative) {
    return InGuest(std::string(kRepo) + "\\" + relative);
  }
  // The same file seen through the mount folder, as the operation names it.
  static std::string Mounted(const std::string& relative) {
    return std::string(kFolder) + "\\" + relative;
  }

  void Put(const std::string& path, const std::string& content) {
    ASSERT_TRUE(fileutil::MakeDirectories(memory(), path.substr(0, path.rfind('\\'))).ok()) << path;
    Result<std::unique_ptr<platform::File>> file = memory().OpenForWriting(path, false);
    ASSERT_TRUE(file.ok()) << path;
    ASSERT_TRUE((*file)->Write(content).ok());
    ASSERT_TRUE((*file)->Truncate().ok());
    (void)(*file)->Close();
  }

  // The file's content, "<dir>" for a directory, "<none>" when nothing is there.
  std::string Get(const std::string& path) {
    Result<platform::FileStatus> status = memory().Stat(path);
    if (!status.ok()) return "<none>";
    if (status->is_directory) return "<dir>";
    Result<std::unique_ptr<platform::File>> file = memory().OpenForReading(path);
    std::string content(status->size, '\0');
    (void)(*file)->Read(content.data(), content.size());
    return content;
  }

  // Every entry of the volume with its content, to compare a guest before and after.
  std::map<std::string, std::string> Snapshot(const std::string& volume = kVolume) {
    std::map<std::string, std::string> out;
    for (const std::string& entry : memory().Tree(volume)) out[entry] = Get(volume + "\\" + entry);
    return out;
  }

  void Run(bool name_shared = false) {
    World& w = *w_;
    const ChooseFunction choose = [&w](const std::vector<std::string>& entries) {
      w.menus.push_back(entries);
      if (w.at_menu) w.at_menu();
      return w.choice;
    };
    UpdateGuest{vm_,    gpu_,   w.host,          w.console,  w.probe,
                &Lower, choose, &w.interruption, name_shared, [&w](int ms) { w.pauses.push_back(ms); }}
        .Exec();
  }

  // The disks are detached, the folders gone, no temporary name left in the guest, the stretch
  // opened and closed once with the closing line printed inside it.
  void ExpectCleanedUp() {
    for (const DiskHost::Disk& d : host().disks) EXPECT_FALSE(d.attached) << d.path;
    EXPECT_TRUE(memory().Tree("M:\\Temp").empty());
    EXPECT_EQ(w_->interruption.begins, 1);
    EXPECT_EQ(w_->interruption.ends, 1);
    EXPECT_EQ(w_->interruption.output_at_end, Output());
    for (const std::string& entry : memory().Tree(kVolume)) {
      EXPECT_EQ(entry.find(".tessivar-"), std::string::npos) << entry;
    }
  }

  std::unique_ptr<World> w_;
  inventory::VmInfo vm_{"Win11 'Dev'", inventory::kStateOff};
  inventory::GpuInfo adapter_{"NVIDIA", "PCI\\VEN_10DE&DEV_2786\\4&1", ""};
  inventory::PGpuInfo gpu_;
};

TEST_F(UpdateGuestTest, WritesThePackageRemovesTheOldVersionAndDismounts) {
  Run();
  EXPECT_EQ(
      Output(),
      std::string(kSeparator) + kStep1 + kStep2 + kStep3 +
          "虚拟机中已有的同一驱动程序的驱动程序包：\n"
          "nv.inf_amd64_kept：旧版本，主机仍在使用，将保留\n"
          "nv.inf_amd64_new：当前版本，将重新写入\n"
          "nv.inf_amd64_old：旧版本，将删除\n" +
          kStep4 + kStep5 +
          "已经更新虚拟机中的GPU-PV显卡驱动程序：写入1个驱动程序包、2个系统文件，删除1个旧版本\n");
  const std::string q2 =
      "Get-VM -Name 'Win11 ''Dev''' | Select-Object -Property VMId | Get-VHD | Select-Object "
      "-Property Path,VhdType,ParentPath,Attached,DiskNumber | ConvertTo-Json";
  const std::vector<DiskHost::Call> expected = {
      {inventory::DriverRegistryCommand(adapter_.PNPDeviceID), 0, false},
      // Through the machine object: -VMName would take "[" of a name as a pattern.
      {"Get-VM -Name 'Win11 ''Dev''' | Get-VMHardDiskDrive | Select-Object -Property "
       "Path,DiskNumber,ControllerType,ControllerNumber,ControllerLocation | ConvertTo-Json",
       0, false},
      {q2, 0, false},
      {"Mount-VHD -Path 'D:\\虚拟机\\it''s [1] --% 盘.vhdx' -NoDriveLetter -PassThru | Get-Disk | "
       "Select-Object -Property Number,IsOffline,"
       "@{Name='OfflineReason';Expression={$_.CimInstanceProperties['OfflineReason'].Value}},"
       "IsReadOnly,"
       "@{Name='PartitionStyle';Expression={$_.CimInstanceProperties['PartitionStyle'].Value}},"
       "NumberOfPartitions | ConvertTo-Json",
       -1, true},
      {"Get-Partition -DiskNumber 5 | Select-Object -Property "
       "PartitionNumber,Type,GptType,"
       "@{Name='MbrType';Expression={$_.CimInstanceProperties['MbrType'].Value}},"
       "Size,AccessPaths | ConvertTo-Json",
       0, true},
      {"Add-PartitionAccessPath -DiskNumber 5 -PartitionNumber 3 -AccessPath "
       "'M:\\Temp\\tessivar-4242-1'",
       -1, true},
      {"Remove-PartitionAccessPath -DiskNumber 5 -PartitionNumber 3 -AccessPath "
       "'M:\\Temp\\tessivar-4242-1'",
       -1, true},
      {"Dismount-VHD -Path 'D:\\虚拟机\\it''s [1] --% 盘.vhdx'", -1, true},
      {q2, 0, true},
  };
  ASSERT_EQ(host().calls().size(), expected.size()) << ::testing::PrintToString(host().Commands());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(host().calls()[i].command, expected[i].command) << i;
    if (i > 0) {
      EXPECT_EQ(host().calls()[i].width, expected[i].width) << i;
    }
    EXPECT_EQ(host().calls()[i].own_group, expected[i].own_group) << i;
  }

  const std::map<std::string, std::string> guest = Snapshot();
  const std::map<std::string, std::string> want = {
      {"Windows", "<dir>"},
      {"Windows\\SysWOW64", "<dir>"},
      {"Windows\\SysWOW64\\nvcuda.dll", "cuda32-new"},
      {"Windows\\System32", "<dir>"},
      {"Windows\\System32\\HostDriverStore", "<dir>"},
      {"Windows\\System32\\HostDriverStore\\FileRepository", "<dir>"},
      {"Windows\\System32\\HostDriverStore\\FileRepository\\nv.inf_amd64_kept", "<dir>"},
      {"Windows\\System32\\HostDriverStore\\FileRepository\\nv.inf_amd64_kept\\nvldumdx.dll",
       "umd-kept"},
      {"Windows\\System32\\HostDriverStore\\FileRepository\\nv.inf_amd64_new", "<dir>"},
      {"Windows\\System32\\HostDriverStore\\FileRepository\\nv.inf_amd64_new\\nvldumdx.dll",
       "umd-new"},
      {"Windows\\System32\\HostDriverStore\\FileRepository\\nv.inf_amd64_new\\sub", "<dir>"},
      {"Windows\\System32\\HostDriverStore\\FileRepository\\nv.inf_amd64_new\\sub\\nvcuda32.dll",
       "cuda32-new"},
      {"Windows\\System32\\HostDriverStore\\FileRepository\\nv.inf_amd64_new\\sub\\nvcuda64.dll",
       "cuda64-new"},
      {"Windows\\System32\\HostDriverStore\\FileRepository\\other.inf_amd64_x", "<dir>"},
      {"Windows\\System32\\HostDriverStore\\FileRepository\\other.inf_amd64_x\\o.dll", "other"},
      {"Windows\\System32\\config", "<dir>"},
      {"Windows\\System32\\config\\SYSTEM", "hive"},
      {"Windows\\System32\\nvcuda.dll", "cuda64-new"},
  };
  EXPECT_EQ(guest, want);
  EXPECT_EQ(Get(Store("nv.inf_amd64_kept\\nvldumdx.dll")), "umd-kept-host");
  ExpectCleanedUp();
  EXPECT_FALSE(memory().HasEntry(kFolder));
  EXPECT_TRUE(w_->menus.empty());
  // Each byte read once, straight from the host's store: nothing is staged anywhere else.
  // The one read in the guest: whether its Windows is hibernated (it has no hiberfil.sys).
  std::vector<std::string> reads = probe().LogOf("open-read");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.front(), Mounted("hiberfil.sys"));
  for (std::size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i].rfind(kStore, 0), 0u) << reads[i];
  EXPECT_EQ(reads.size(), 6u);
}

TEST_F(UpdateGuestTest, OnlyTheLeafThatHyperVNamesIsMountedAndPassThroughDisksAreSkipped) {
  host().disks[0].path = "D:\\VMs\\w_6C1F.avhdx";
  host().disks[0].vhd_type = inventory::kVhdDifferencing;
  host().disks[0].parent = "D:\\VMs\\w.vhdx";
  host().pass_through = {2};
  ASSERT_TRUE(fileutil::RemoveTree(memory(), InGuest("Windows\\System32\\HostDriverStore")).ok());
  Run();
  const std::string out = Output();
  EXPECT_EQ(out.rfind(std::string(kSeparator) + kStep1 + "跳过直通磁盘：磁盘2\n" + kStep2, 0), 0u)
      << out;
  EXPECT_NE(out.find("已经更新虚拟机中的GPU-PV显卡驱动程序"), std::string::npos) << out;
  std::vector<std::string> mounts;
  for (const std::string& c : host().Commands()) {
    if (c.rfind("Mount-VHD", 0) == 0 || c.rfind("Dismount-VHD", 0) == 0) mounts.push_back(c);
  }
  EXPECT_EQ(mounts,
            (std::vector<std::string>{inventory::MountVhdCommand("D:\\VMs\\w_6C1F.avhdx"),
                                      inventory::DismountVhdCommand("D:\\VMs\\w_6C1F.avhdx")}));
  EXPECT_EQ(Get(InRepo("nv.inf_amd64_new\\sub\\nvcuda64.dll")), "cuda64-new")
      << "the folders created when missing";
  ExpectCleanedUp();
}

TEST_F(UpdateGuestTest, NothingIsMountedWithoutAPackageAFileOrWhenADiskIsAttachedAlready) {
  struct Case {
    const char* what;
    std::function<void(UpdateGuestTest&)> arrange;
    std::string detail;  // what follows the first lines
  } cases[] = {
      {"an empty package",
       [](UpdateGuestTest& t) { t.adapter_.InstalledDisplayDrivers = "M:\\none.dll"; },
       "找不到该显卡的驱动程序文件，没有可写入的驱动程序包\n"},
      {"only pass-through disks",
       [](UpdateGuestTest& t) {
         t.host().disks.clear();
         t.host().pass_through = {2, 3};
       },
       std::string(kStep1) + "跳过直通磁盘：磁盘2\n跳过直通磁盘：磁盘3\n"
                             "[1] 正在查找虚拟机的磁盘 错误\n-----------------------\n"
                             "虚拟机没有虚拟磁盘文件\n"},
      {"a disk attached on the host", [](UpdateGuestTest& t) { t.host().disks[0].attached = true; },
       std::string(kStep1) +
           "[1] 正在查找虚拟机的磁盘 错误\n-----------------------\n"
           "虚拟机的磁盘已经挂载在主机上：D:\\虚拟机\\it's [1] --% 盘.vhdx\n"
           "如果它是被中断的运行留下的，请在PowerShell中运行以下命令卸载，然后重试：\n"
           "Dismount-VHD -Path 'D:\\虚拟机\\it''s [1] --% 盘.vhdx'\n"},
      {"the machine's disks unreadable",
       [](UpdateGuestTest& t) {
         t.host().faults = {{inventory::DiskDriveCommand(t.vm_.Name), "Access denied.\r\n"}};
       },
       std::string(kStep1) + "[1] 正在查找虚拟机的磁盘 错误\n-----------------------\n"
                             "Access denied.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool attached = std::string(c.what) == "a disk attached on the host";
    c.arrange(*this);
    const std::map<std::string, std::string> before = Snapshot();
    Run();
    EXPECT_EQ(Output(), std::string(kSeparator) + c.detail + kUnchanged);
    EXPECT_FALSE(host().Sent("Mount-VHD"));
    EXPECT_FALSE(host().Sent("Dismount-VHD"));
    EXPECT_EQ(w_->interruption.begins, 0);
    EXPECT_EQ(Snapshot(), before);
    if (attached) {
      EXPECT_TRUE(host().disks[0].attached) << "someone else's mount stays";
    }
    Reset();
  }
}

TEST_F(UpdateGuestTest, MachineNotOffOrNotUniqueIsRefusedWithEntry3sLines) {
  vm_.State = 2;
  Run();
  EXPECT_EQ(Output(), std::string(kSeparator) + "要更新GPU-PV显卡驱动程序的虚拟机没有关机\n");
  EXPECT_TRUE(host().calls().empty());
  vm_.State = inventory::kStateOff;
  Reset();
  Run(true);
  EXPECT_EQ(Output(), std::string(kSeparator) + "虚拟机名称不唯一，请先重命名该虚拟机\n");
  EXPECT_TRUE(host().calls().empty());
}

TEST_F(UpdateGuestTest, SeveralWindowsPartitionsAreOfferedInAMenu) {
  Guest("M:\\vol\\2");
  Put("M:\\vol\\2\\" + std::string(kRepo) + "\\nv.inf_amd64_new\\nvldumdx.dll", "second");
  host().disks.push_back(
      {"E:\\data.vhdx", 6, {{2, kData, {}, std::uint64_t{3} << 29, "M:\\vol\\2"}}});
  w_->choice = 2;
  const std::map<std::string, std::string> first = Snapshot();
  Run();
  ASSERT_EQ(w_->menus.size(), 1u);
  EXPECT_EQ(w_->menus[0],
            (std::vector<std::string>{"D:\\虚拟机\\it's [1] --% 盘.vhdx 分区3（127.0 GB）",
                                      "E:\\data.vhdx 分区2（1.5 GB）"}));
  EXPECT_EQ(Get("M:\\vol\\2\\" + std::string(kRepo) + "\\nv.inf_amd64_new\\nvldumdx.dll"),
            "umd-new");
  EXPECT_EQ(Snapshot(), first) << "the other partition is left alone";
  ExpectCleanedUp();

  // Input ended at the menu: nothing written, everything dismounted.
  Reset();
  Guest("M:\\vol\\2");
  host().disks.push_back({"E:\\data.vhdx", 6, {{2, kData, {}, 1 << 30, "M:\\vol\\2"}}});
  w_->choice = 0;
  const std::map<std::string, std::string> one = Snapshot(), two = Snapshot("M:\\vol\\2");
  Run();
  EXPECT_EQ(Output(), std::string(kSeparator) + kStep1 + kStep2 +
                          "[2] 正在挂载虚拟机的磁盘 错误\n-----------------------\n"
                          "没有选择Windows分区\n" +
                          kStep5 + kUnchanged);
  EXPECT_EQ(Snapshot(), one);
  EXPECT_EQ(Snapshot("M:\\vol\\2"), two);
  ExpectCleanedUp();
}

TEST_F(UpdateGuestTest, WithoutAWindowsPartitionEachPartitionIsNamed) {
  Put("M:\\vol\\linux-data\\etc\\fstab", "x");
  host().disks = {{"D:\\l.vhdx",
                   5,
                   {{1, kEfi, {}, 1 << 20, ""},
                    {2, kLinux, {}, 1 << 30, ""},
                    {3, kData, {}, 1 << 30, "M:\\vol\\linux-data"},
                    {4, kData, {}, 1 << 30, ""},
                    {5, kData, {}, 1 << 30, kVolume}}},
                  {"D:\\empty.vhdx", 6, {}},
                  // Partition 2's type is no number (fail closed: never reached).
                  {"D:\\mbr.vhdx", 7, {{1, "", 0x83, 1 << 30, ""}, {2, "", {}, 1 << 30, ""}}}};
  // Partition 5 is a volume locked by BitLocker.
  probe().FailOn("stat", "M:\\Temp\\tessivar-4242-3\\Windows\\System32\\config\\SYSTEM",
                 PathError("stat", "M:\\Temp\\tessivar-4242-3\\Windows\\System32\\config\\SYSTEM",
                           0x80310000));
  Run();
  EXPECT_EQ(Output(), std::string(kSeparator) + kStep1 + kStep2 +
                          "跳过没有分区的磁盘：D:\\empty.vhdx\n"
                          "[2] 正在挂载虚拟机的磁盘 错误\n-----------------------\n"
                          "在虚拟机的磁盘上找不到Windows分区\n"
                          "D:\\l.vhdx 分区2：Linux分区\n"
                          "D:\\l.vhdx 分区3：没有Windows系统\n"
                          "D:\\l.vhdx 分区4：无法读取该卷\nThe parameter is incorrect.\n"
                          "D:\\l.vhdx 分区5：卷被BitLocker锁定，请先在虚拟机中暂停BitLocker保护\n"
                          "D:\\empty.vhdx：磁盘上没有分区\n"
                          "D:\\mbr.vhdx 分区1：Linux分区\n"
                          "D:\\mbr.vhdx 分区2：读不出分区类型（null）\n" +
                          kStep5 + kUnchanged);
  // Three folders made, each removed; the EFI and Linux partitions never reached.
  EXPECT_EQ(probe().LogOf("rmdir"),
            (std::vector<std::string>{"M:\\Temp\\tessivar-4242-3", "M:\\Temp\\tessivar-4242-2",
                                      "M:\\Temp\\tessivar-4242-1"}));
  EXPECT_EQ(Get("M:\\vol\\linux-data\\etc\\fstab"), "x");
  ExpectCleanedUp();
}

TEST_F(UpdateGuestTest, AFailingStepStillDismountsEverything) {
  struct Case {
    std::vector<DiskHost::Fault> faults;
    std::string error;  // the step's error block
    bool mounted;       // a dismount is due
  } cases[] = {
      {{{"Mount-VHD", "Mount-VHD : The file is read-only.\r\n"}},
       "[2] 正在挂载虚拟机的磁盘 错误\n-----------------------\n"
       "无法挂载虚拟机的磁盘：D:\\虚拟机\\it's [1] --% 盘.vhdx\nMount-VHD : The file is "
       "read-only.\n",
       false},
      // Attached, but the disk cannot be read however long it is given.
      {{{"Mount-VHD", "Mount-VHD : cut short\r\n", 0, true}, {"Get-Disk", "Get-Disk : no\r\n"}},
       "[2] 正在挂载虚拟机的磁盘 错误\n-----------------------\n"
       "无法挂载虚拟机的磁盘：D:\\虚拟机\\it's [1] --% 盘.vhdx\nMount-VHD : cut short\n",
       true},
      {{{"Get-Partition", "Get-Partition : no\r\n"}},
       "[2] 正在挂载虚拟机的磁盘 错误\n-----------------------\n"
       "无法读取虚拟机磁盘的分区：D:\\虚拟机\\it's [1] --% 盘.vhdx\nGet-Partition : no\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults.front().output);
    host().faults = c.faults;
    Run();
    EXPECT_EQ(Output(), std::string(kSeparator) + kStep1 + kStep2 + c.error +
                            (c.mounted ? kStep5 : "") + kUnchanged);
    EXPECT_EQ(host().Sent("Dismount-VHD"), c.mounted);
    ExpectCleanedUp();
    Reset();
  }

  // A read-only disk that cannot be made writable.
  host().disks[0].read_only = true;
  host().faults = {{"Set-Disk", "Set-Disk : The media is write protected.\r\n"}};
  Run();
  EXPECT_NE(Output().find("虚拟机的磁盘是只读的：D:\\虚拟机\\it's [1] --% 盘.vhdx\n"
                          "Set-Disk : The media is write protected.\n"),
            std::string::npos)
      << Output();
  EXPECT_TRUE(host().Sent("Dismount-VHD"));
  ExpectCleanedUp();
}

TEST_F(UpdateGuestTest, AFailedDismountGivesTheCommandToRunByHand) {
  host().faults = {{"Dismount-VHD", "Dismount-VHD : The disk is in use.\r\n"},
                   {"Remove-PartitionAccessPath", "Remove-PartitionAccessPath : no\r\n"}};
  Run();
  const std::string out = Output();
  EXPECT_NE(out.find(std::string(kStep5) +
                     "[5] 正在卸载虚拟机的磁盘 错误\n-----------------------\n"
                     "Remove-PartitionAccessPath : no\n"
                     "Dismount-VHD : The disk is in use.\n"
                     "无法卸载虚拟机的磁盘，请手动运行：\n"
                     "Dismount-VHD -Path 'D:\\虚拟机\\it''s [1] --% 盘.vhdx'\n"
                     "已经更新虚拟机中的GPU-PV显卡驱动程序：写入1个驱动程序包、2个系统文件，删除1个"
                     "旧版本；虚拟机的磁盘仍挂载在主机上，请按上面的命令卸载后再启动虚拟机\n"),
            std::string::npos)
      << out;
  // The access path went all the same, through the mount point itself, and then its folder.
  EXPECT_EQ(probe().LogOf("unmount"), std::vector<std::string>{kFolder});
  EXPECT_FALSE(memory().HasEntry(kFolder));
  EXPECT_EQ(Get(InRepo("nv.inf_amd64_new\\nvldumdx.dll")), "umd-new");
}

TEST_F(UpdateGuestTest, AnInterruptionGoesStraightToTheDismount) {
  struct Case {
    const char* what;
    std::string command;  // the flag is set when this command starts
    std::string file_op;  // or at this call of the file system
    std::string error;    // the step that stops
    bool wrote;
  } cases[] = {
      {"at the mount", "Mount-VHD", "", "[2] 正在挂载虚拟机的磁盘 错误\n", false},
      {"at the partition query", "Get-Partition", "", "[2] 正在挂载虚拟机的磁盘 错误\n", false},
      {"at the access path", "Add-PartitionAccessPath", "", "[2] 正在挂载虚拟机的磁盘 错误\n",
       false},
      {"in the package copy", "",
       "open-write " + InRepo("nv.inf_amd64_new.tessivar-new\\sub\\nvcuda32.dll")
                           .replace(0, std::string(kVolume).size(), kFolder),
       "[3] 正在写入GPU-PV显卡驱动程序 错误\n", false},
      {"in a system file copy", "",
       "open-write " + std::string(kFolder) + "\\Windows\\SysWOW64\\nvcuda.dll.tessivar-new",
       "[3] 正在写入GPU-PV显卡驱动程序 错误\n", true},
      {"removing old versions", "",
       "rename " + std::string(kFolder) + "\\" + kRepo + "\\nv.inf_amd64_old",
       "[4] 正在删除旧版本的驱动程序 错误\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::map<std::string, std::string> before = Snapshot();
    host().before = [&](const std::string& command) {
      if (!c.command.empty() && command.rfind(c.command, 0) == 0) w_->interruption.flag = true;
    };
    probe().OnCall([&](const std::string& line) {
      if (!c.file_op.empty() && line == c.file_op) w_->interruption.flag = true;
    });
    Run();
    const std::string out = Output();
    EXPECT_NE(out.find(c.error + "-----------------------\n操作被中断\n" + kStep5),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("更新虚拟机中的GPU-PV显卡驱动程序被中断"), std::string::npos) << out;
    EXPECT_FALSE(host().Sent("Remove-PartitionAccessPath")) << "no time for it";
    EXPECT_TRUE(host().Sent("Dismount-VHD"));
    if (!c.wrote) {
      EXPECT_EQ(Snapshot(), before);
    } else {
      EXPECT_EQ(Get(InRepo("nv.inf_amd64_new\\nvldumdx.dll")), "umd-new") << "whole from this run";
    }
    ExpectCleanedUp();
    // The dismount comes before the mount point goes.
    const std::vector<std::string> log = probe().log();
    if (std::string(c.what) != "at the mount" && std::string(c.what) != "at the partition query") {
      EXPECT_EQ(probe().LogOf("unmount"), std::vector<std::string>{kFolder});
    }
    Reset();
  }
}

TEST_F(UpdateGuestTest, AFailedWriteLeavesTheGuestAsItWas) {
  const std::string fresh = std::string(kFolder) + "\\" + kRepo + "\\nv.inf_amd64_new.tessivar-new";
  // A guest path is named as the guest sees it, and a temporary copy by the name it is for.
  const std::string shown = std::string("C:\\") + kRepo + "\\nv.inf_amd64_new";
  const std::string package = std::string(kFolder) + "\\" + kRepo + "\\nv.inf_amd64_new";
  struct Case {
    const char* op;
    std::string path;
    std::uint32_t code;
    std::string line;   // the Chinese part
    std::string shown;  // the path as the line names it
    std::string to = {}, shown_to = {};  // a rename's target, which its error names too
  } cases[] = {
      {"write", fresh + "\\sub\\nvcuda64.dll", 112, "虚拟机的磁盘空间不足", shown + "\\sub\\nvcuda64.dll"},
      {"write", fresh + "\\nvldumdx.dll", 1167, "虚拟机的磁盘已经断开", shown + "\\nvldumdx.dll"},
      {"write", fresh + "\\nvldumdx.dll", 31, "虚拟机的磁盘已经断开", shown + "\\nvldumdx.dll"},
      {"open-write", fresh + "\\nvldumdx.dll", 19, "虚拟机的磁盘是只读的", shown + "\\nvldumdx.dll"},
      {"open-read", Store("nv.inf_amd64_new\\sub\\nvcuda32.dll"), 32, "文件正被其他程序使用",
       Store("nv.inf_amd64_new\\sub\\nvcuda32.dll")},
      {"rename", fresh, 5, "拒绝访问", shown, package, shown},
      {"rename", package, 32, "文件正被其他程序使用", shown, package + ".tessivar-old",
       shown + ".tessivar-old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.path);
    const std::map<std::string, std::string> before = Snapshot();
    const bool rename = !c.to.empty();
    probe().FailOn(c.op, c.path,
                   rename ? RenameError(c.path, c.to, c.code) : PathError(c.op, c.path, c.code));
    Run();
    const Error shown_error =
        rename ? RenameError(c.shown, c.shown_to, c.code) : PathError(c.op, c.shown, c.code);
    EXPECT_EQ(Output(), std::string(kSeparator) + kStep1 + kStep2 + kStep3 +
                            "虚拟机中已有的同一驱动程序的驱动程序包：\n"
                            "nv.inf_amd64_kept：旧版本，主机仍在使用，将保留\n"
                            "nv.inf_amd64_new：当前版本，将重新写入\n"
                            "nv.inf_amd64_old：旧版本，将删除\n"
                            "[3] 正在写入GPU-PV显卡驱动程序 错误\n-----------------------\n" +
                            c.line + "：" + shown_error.message() + "\n" + kStep5 + kUnchanged);
    EXPECT_EQ(Snapshot(), before);
    ExpectCleanedUp();
    Reset();
  }
}

TEST_F(UpdateGuestTest, AFailedWriteTakesAwayTheFoldersItMadeOnTheWay) {
  ASSERT_TRUE(fileutil::RemoveTree(memory(), InGuest("Windows\\System32\\HostDriverStore")).ok());
  ASSERT_TRUE(fileutil::RemoveTree(memory(), InGuest("Windows\\SysWOW64")).ok());
  const std::map<std::string, std::string> before = Snapshot();
  const std::string fresh = std::string(kFolder) + "\\" + kRepo + "\\nv.inf_amd64_new.tessivar-new";
  probe().FailOn("write", fresh + "\\nvldumdx.dll", PathError("write", "nvldumdx.dll", 112));
  Run();
  EXPECT_NE(Output().find(kUnchanged), std::string::npos) << Output();
  EXPECT_EQ(Snapshot(), before);
  ExpectCleanedUp();

  // Written whole, they stay.
  Reset();
  ASSERT_TRUE(fileutil::RemoveTree(memory(), InGuest("Windows\\System32\\HostDriverStore")).ok());
  Run();
  EXPECT_EQ(Get(InRepo("nv.inf_amd64_new\\nvldumdx.dll")), "umd-new");
  ExpectCleanedUp();
}

TEST_F(UpdateGuestTest, AFailedSystemFileKeepsThePackagesWrittenBeforeIt) {
  probe().FailOn("replace", std::string(kFolder) + "\\Windows\\System32\\nvcuda.dll.tessivar-new",
                 PathError("replace", "nvcuda.dll", 5));
  Run();
  EXPECT_NE(Output().find(
                "没有完成更新虚拟机中的GPU-PV显卡驱动程序：已经写入1个驱动程序包、0个系统文件，删除"
                "0个旧版本，其余文件保持原样\n"),
            std::string::npos)
      << Output();
  EXPECT_EQ(Get(InRepo("nv.inf_amd64_new\\nvldumdx.dll")), "umd-new");
  EXPECT_EQ(Get(InRepo("nv.inf_amd64_new\\stale.dll")), "<none>");
  EXPECT_EQ(Get(InGuest("Windows\\System32\\nvcuda.dll")), "cuda-old");
  EXPECT_EQ(Get(InRepo("nv.inf_amd64_old\\nvldumdx.dll")), "umd-old") << "old versions go last";
  ExpectCleanedUp();
}

TEST_F(UpdateGuestTest, AReadOnlySystemFileIsReplacedAndLinksAreNeverFollowed) {
  ASSERT_TRUE(memory().SetReadOnly(InGuest("Windows\\System32\\nvcuda.dll"), true).ok());
  // An old version that is a link to the host's own store, and a link beside the packages.
  Put("M:\\host-files\\keep.dll", "host");
  ASSERT_TRUE(fileutil::RemoveTree(memory(), InRepo("nv.inf_amd64_old")).ok());
  memory().AddLink(InRepo("nv.inf_amd64_old"), "M:\\host-files");
  memory().AddLink(InRepo("nv.inf_amd64_zz"), "M:\\host-files");
  Run();
  const std::string out = Output();
  EXPECT_NE(out.find("nv.inf_amd64_old：旧版本，是链接，将保留\n"
                     "nv.inf_amd64_zz：旧版本，是链接，将保留\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("删除0个旧版本"), std::string::npos) << out;
  EXPECT_EQ(Get("M:\\host-files\\keep.dll"), "host");
  EXPECT_TRUE(memory().Stat(InRepo("nv.inf_amd64_old"))->is_link);
  EXPECT_EQ(Get(InGuest("Windows\\System32\\nvcuda.dll")), "cuda64-new");
  ExpectCleanedUp();
}

TEST_F(UpdateGuestTest, AGuestFolderThatIsALinkIsNotWrittenThrough) {
  const std::string store = InGuest("Windows\\System32\\HostDriverStore");
  ASSERT_TRUE(fileutil::RemoveTree(memory(), store).ok());
  Put("M:\\host-files\\FileRepository\\x.dll", "host");
  memory().AddLink(store, "M:\\host-files");
  Run();
  EXPECT_NE(
      Output().find("[3] 正在写入GPU-PV显卡驱动程序 错误\n-----------------------\n"
                    "虚拟机中的文件夹是链接，为安全起见不写入：Windows\\System32\\HostDriverStore\\"
                    "FileRepository\n"),
      std::string::npos)
      << Output();
  EXPECT_EQ(memory().Tree("M:\\host-files"),
            (std::vector<std::string>{"FileRepository", "FileRepository\\x.dll"}));
  ExpectCleanedUp();
}

TEST_F(UpdateGuestTest, LeftoversOfAnEarlierRunArePutRightFirst) {
  Put(InRepo("nv.inf_amd64_new.tessivar-new\\half.dll"), "half");
  Put(InRepo("other.inf_amd64_a.tessivar-old\\o.dll"), "moved aside");
  Put(InRepo("other.inf_amd64_x.tessivar-old\\o.dll"), "replaced");
  Put(InRepo("nv.inf_amd64_gone.tessivar-del\\n.dll"), "half removed");
  Put(InGuest("Windows\\System32\\nvapi64.dll.tessivar-new"), "half");
  Run();
  const std::string out = Output();
  EXPECT_NE(out.find(std::string(kStep3) + "已清理上次中断的运行留下的5个临时文件或文件夹\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Get(InRepo("other.inf_amd64_a\\o.dll")), "moved aside");
  EXPECT_EQ(Get(InRepo("other.inf_amd64_x\\o.dll")), "other");
  EXPECT_EQ(Get(InGuest("Windows\\System32\\nvapi64.dll")), "<none>");
  ExpectCleanedUp();
}

TEST_F(UpdateGuestTest, AnInterruptionAtThePartitionMenuAndAThrowBothDismount) {
  Guest("M:\\vol\\2");
  host().disks.push_back({"E:\\data.vhdx", 6, {{2, kData, {}, 1 << 30, "M:\\vol\\2"}}});
  w_->at_menu = [this] { w_->interruption.flag = true; };
  w_->choice = 0;  // a console read cut off by Ctrl+C ends the input
  Run();
  EXPECT_NE(Output().find("[2] 正在挂载虚拟机的磁盘 错误\n-----------------------\n操作被中断\n" +
                          std::string(kStep5)),
            std::string::npos)
      << Output();
  EXPECT_FALSE(host().Sent("Remove-PartitionAccessPath"));
  EXPECT_EQ(probe().LogOf("unmount"),
            (std::vector<std::string>{"M:\\Temp\\tessivar-4242-2", kFolder}));
  ExpectCleanedUp();

  // A step that throws (an allocation that fails) leaves through the same cleanup.
  Reset();
  Guest("M:\\vol\\2");
  host().disks.push_back({"E:\\data.vhdx", 6, {{2, kData, {}, 1 << 30, "M:\\vol\\2"}}});
  w_->at_menu = [] { throw std::bad_alloc(); };
  EXPECT_THROW(Run(), std::bad_alloc);
  EXPECT_TRUE(host().Sent("Remove-PartitionAccessPath"));
  for (const DiskHost::Disk& d : host().disks) EXPECT_FALSE(d.attached) << d.path;
  EXPECT_TRUE(memory().Tree("M:\\Temp").empty());
  EXPECT_EQ(w_->interruption.ends, 1);
}

constexpr char kDone[] =
    "已经更新虚拟机中的GPU-PV显卡驱动程序：写入1个驱动程序包、2个系统文件，删除1个旧版本\n";

// A blank data disk ahead of the system disk (GPT without partitions, or no table at all): on
// Windows Get-Partition fails for it, so it is passed over with one line, never asked.
TEST_F(UpdateGuestTest, ABlankDiskBeforeTheSystemDiskIsPassedOver) {
  for (const char* style : {"GPT", "RAW"}) {
    SCOPED_TRACE(style);
    DiskHost::Disk blank{"D:\\blank.vhdx", 6, {}};
    blank.style = style;
    host().disks.insert(host().disks.begin(), blank);
    host().faults = {{inventory::PartitionCommand(6), "No MSFT_Partition objects found\r\n"}};
    Run();
    EXPECT_NE(Output().find(std::string(kStep2) + "跳过没有分区的磁盘：D:\\blank.vhdx\n" + kStep3),
              std::string::npos)
        << Output();
    EXPECT_NE(Output().find(kDone), std::string::npos) << Output();
    EXPECT_FALSE(host().Started(inventory::PartitionCommand(6)));
    EXPECT_TRUE(host().Sent(inventory::DismountVhdCommand("D:\\blank.vhdx")));
    ExpectCleanedUp();
    Reset();
  }
}

// Mount-VHD can return the disk before Windows has it ready: the disk is read again by its
// number, and each read or access path is tried again with growing pauses.
TEST_F(UpdateGuestTest, ADiskNotYetReadyIsTriedAgain) {
  host().faults = {{"Mount-VHD", "Get-Disk : No MSFT_Disk objects found\r\n", 0, true, 1},
                   {"Get-Disk", "Get-Disk : not yet\r\n", 0, false, 2},
                   {"Get-Partition", "Get-Partition : not yet\r\n", 0, false, 1},
                   {"Add-PartitionAccessPath", "not yet\r\n", 0, false, 1}};
  Run();
  EXPECT_EQ(Output(), std::string(kSeparator) + kStep1 + kStep2 + kStep3 +
                          "虚拟机中已有的同一驱动程序的驱动程序包：\n"
                          "nv.inf_amd64_kept：旧版本，主机仍在使用，将保留\n"
                          "nv.inf_amd64_new：当前版本，将重新写入\n"
                          "nv.inf_amd64_old：旧版本，将删除\n" +
                          kStep4 + kStep5 + kDone);
  EXPECT_EQ(w_->pauses, (std::vector<int>{500, 1000, 500, 500}));
  ExpectCleanedUp();
  Reset();

  // A read that keeps failing is tried six times, about 10 s in all, then reported.
  host().faults = {{"Get-Partition", "Get-Partition : no\r\n"}};
  Run();
  EXPECT_EQ(w_->pauses, (std::vector<int>{500, 1000, 2000, 3000, 3500}));
  int tries = 0;
  for (const std::string& c : host().Commands()) tries += c == inventory::PartitionCommand(5);
  EXPECT_EQ(tries, 6);
  EXPECT_NE(Output().find("无法读取虚拟机磁盘的分区："), std::string::npos) << Output();
  ExpectCleanedUp();
  Reset();

  // An interruption during the pauses ends the tries at once.
  host().faults = {{"Get-Partition", "Get-Partition : no\r\n"}};
  host().before = [this](const std::string& command) {
    if (command == inventory::PartitionCommand(5)) w_->interruption.flag = true;
  };
  Run();
  EXPECT_TRUE(w_->pauses.empty());
  EXPECT_NE(Output().find("操作被中断\n"), std::string::npos) << Output();
  EXPECT_TRUE(host().Sent("Dismount-VHD"));
}

TEST_F(UpdateGuestTest, AnOfflineDiskIsBroughtOnlineUnlessItsSignatureCollides) {
  const std::string path = "D:\\虚拟机\\it's [1] --% 盘.vhdx";
  struct Case {
    const char* what;
    std::function<void(DiskHost::Disk&)> arrange;
    std::string error;  // empty: written
    bool kept_offline = false;  // never a Set-Disk
  } cases[] = {
      {"offline by policy", [](DiskHost::Disk& d) { d.offline = true; }, ""},
      {"read-only", [](DiskHost::Disk& d) { d.read_only = true; }, ""},
      {"a copy of another disk",
       [](DiskHost::Disk& d) {
         d.offline = true;
         d.offline_reason = inventory::kOfflineCollision;
       },
       "虚拟机的磁盘与主机上的另一个磁盘签名相同，Windows使它保持脱机：" + path + "\n", true},
      // The reason as the type data's text, on a Chinese host or an English one: no number, so
      // it may be a collision.
      {"offline for a reason given as text",
       [](DiskHost::Disk& d) {
         d.offline = true;
         d.offline_reason_json = "\"签名冲突\"";
       },
       "虚拟机的磁盘处于脱机状态，但读不出脱机的原因（签名冲突）：" + path + "\n" +
           "它可能与主机上的另一个磁盘签名相同，使它联机会让Windows改写虚拟机磁盘的签名，"
           "因此不使它联机\n",
       true},
      {"offline for a reason no reference lists",
       [](DiskHost::Disk& d) {
         d.offline = true;
         d.offline_reason = 12;
       },
       "虚拟机的磁盘处于脱机状态，但读不出脱机的原因（12）：" + path + "\n", true},
      {"a partition style given as text",
       [](DiskHost::Disk& d) { d.style = "GPT分区"; },
       "读不出虚拟机磁盘的分区形式（GPT分区）：" + path + "\n"},
      {"kept offline by the SAN policy",
       [](DiskHost::Disk& d) {
         d.offline = true;
         d.set_disk_ignored = true;
       },
       "虚拟机的磁盘仍然脱机，可能是主机的SAN策略使然：" + path + "\n"},
      {"kept read-only",
       [](DiskHost::Disk& d) {
         d.read_only = true;
         d.set_disk_ignored = true;
       },
       "虚拟机的磁盘仍然是只读的：" + path + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(host().disks[0]);
    const bool wants_change = host().disks[0].offline || host().disks[0].read_only;
    const std::map<std::string, std::string> before = Snapshot();
    Run();
    if (c.error.empty()) {
      EXPECT_NE(Output().find(kDone), std::string::npos) << Output();
      EXPECT_TRUE(host().Sent(inventory::DiskCommand(5)));
    } else {
      EXPECT_NE(Output().find("[2] 正在挂载虚拟机的磁盘 错误\n-----------------------\n" + c.error),
                std::string::npos)
          << Output();
      EXPECT_NE(Output().find(std::string(kStep5) + kUnchanged), std::string::npos) << Output();
      EXPECT_EQ(Snapshot(), before);
    }
    // Never online a colliding disk: Windows would write a new signature into the guest's disk.
    EXPECT_EQ(host().Sent("Set-Disk"), wants_change && !c.kept_offline);
    EXPECT_FALSE(host().Started("Get-Partition") && !c.error.empty());
    ExpectCleanedUp();
    Reset();
  }
}

// Fast Startup leaves a guest hibernated: nothing is written into it.
TEST_F(UpdateGuestTest, AHibernatedGuestIsNotWritten) {
  struct Case {
    std::string head;
    bool hibernated;
  } cases[] = {{"HIBR" + std::string(60, '\0'), true}, {"hibr", true},
               {"wake" + std::string(60, '\0'), false}, {std::string(64, '\0'), false},
               {"HIB", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 4));
    Put(InGuest("hiberfil.sys"), c.head);
    const std::map<std::string, std::string> before = Snapshot();
    Run();
    if (c.hibernated) {
      EXPECT_EQ(Output(),
                std::string(kSeparator) + kStep1 + kStep2 +
                    "[2] 正在挂载虚拟机的磁盘 错误\n-----------------------\n"
                    "虚拟机中的Windows处于休眠状态（快速启动），现在写入的文件会在它下次启动时丢失或损坏"
                    "磁盘：D:\\虚拟机\\it's [1] --% 盘.vhdx 分区3\n"
                    "请启动虚拟机，在其中运行 shutdown /s /t 0 完全关机（或者在虚拟机中关闭快速启动），"
                    "然后重试\n" +
                    kStep5 + kUnchanged);
      EXPECT_EQ(Snapshot(), before);
    } else {
      EXPECT_NE(Output().find(kDone), std::string::npos) << Output();
    }
    ExpectCleanedUp();
    Reset();
  }
  // A hiberfil.sys that cannot be read is no reason to write either.
  probe().FailOn("open-read", Mounted("hiberfil.sys"),
                 PathError("open", Mounted("hiberfil.sys"), 32));
  Run();
  EXPECT_NE(Output().find("分区3：无法读取该卷：open C:\\hiberfil.sys: error 32\n"),
            std::string::npos)
      << Output();
  EXPECT_NE(Output().find(kUnchanged), std::string::npos);
}

// Only folders are versions of a package: a file of such a name is neither listed nor removed,
// and a file where a folder must be is named as the guest sees it.
TEST_F(UpdateGuestTest, FilesNamedLikePackageFoldersStay) {
  Put(InRepo("nv.inf_amd64_file"), "a file");
  Run();
  EXPECT_NE(Output().find("nv.inf_amd64_new：当前版本，将重新写入\n"
                          "nv.inf_amd64_old：旧版本，将删除\n[4]"),
            std::string::npos)
      << Output();
  EXPECT_EQ(Output().find("nv.inf_amd64_file"), std::string::npos) << Output();
  EXPECT_NE(Output().find(kDone), std::string::npos);
  EXPECT_EQ(Get(InRepo("nv.inf_amd64_file")), "a file");
  ExpectCleanedUp();

  struct Case {
    std::string file;   // below the volume: a file where a folder must be
    std::string shown;  // as the line names it
  } cases[] = {
      {"Windows\\System32\\HostDriverStore", "C:\\Windows\\System32\\HostDriverStore"},
      {std::string(kRepo) + "\\nv.inf_amd64_new", std::string("C:\\") + kRepo + "\\nv.inf_amd64_new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Reset();
    ASSERT_TRUE(fileutil::RemoveTree(memory(), InGuest(c.file)).ok());
    Put(InGuest(c.file), "in the way");
    const std::map<std::string, std::string> before = Snapshot();
    Run();
    EXPECT_NE(Output().find("[3] 正在写入GPU-PV显卡驱动程序 错误\n-----------------------\n"
                            "虚拟机中应是文件夹的地方是一个文件：" + c.shown + "\n" + kStep5),
              std::string::npos)
        << Output();
    EXPECT_EQ(Snapshot(), before);
    ExpectCleanedUp();
  }
}

TEST(GuestPathsTest, TheAccessPathFolderIsTheGuestsDrive) {
  const std::string root = "C:\\Users\\a\\Temp\\tessivar-9-1";
  struct Case {
    Error error;
    std::string shown;
  } cases[] = {
      {Error::OnPath("create directory", root + "\\Windows\\System32\\HostDriverStore", 3,
                     "Path not found."),
       "create directory C:\\Windows\\System32\\HostDriverStore: Path not found."},
      {Error::OnPath("write", "C:\\USERS\\A\\Temp\\tessivar-9-1\\Windows\\x.tessivar-new\\y.dll",
                     112, "full"),
       "write C:\\Windows\\x\\y.dll: full"},
      {Error::OnPath("write", "C:\\Users\\a\\Temp\\tessivar-9-10\\x", 112, "full"),
       "write C:\\Users\\a\\Temp\\tessivar-9-10\\x: full"},
      {Error::OnPath("read", "M:\\store\\a.tessivar-new", 5, "denied"),
       "read M:\\store\\a.tessivar-new: denied"},
      // Both of a rename's paths, the second one too.
      {Error::OnPaths("rename", root + "\\Windows\\a.dll.tessivar-new", root + "\\Windows\\a.dll",
                      5, "denied"),
       "rename C:\\Windows\\a.dll -> C:\\Windows\\a.dll: denied"},
      {Error::OnPaths("rename", root + "\\R\\nv", root + "\\R\\nv.tessivar-old", 32, "in use"),
       "rename C:\\R\\nv -> C:\\R\\nv.tessivar-old: in use"},
      {Error::OnPath("", root + "\\Windows\\System32", kFileInTheWay, ""),
       "C:\\Windows\\System32"},
      {Error("json: bad"), "json: bad"},
  };
  for (const Case& c : cases) {
    const Error shown = GuestPaths(c.error, root);
    EXPECT_EQ(shown.message(), c.shown);
    EXPECT_EQ(shown.code, c.error.code);
  }
}

TEST(InfPartTest, TheDriversPartOfAFolderName) {
  const struct {
    const char* name;
    const char* part;
  } cases[] = {
      {"nv_dispi.inf_amd64_7e5fd280efaa5445", "nv_dispi.inf_amd64_"},
      {"U0385558.INF_AMD64_A02C", "u0385558.inf_amd64_"},
      {"a.inf_arm64_x_y", "a.inf_arm64_x_"},
      {"nv.inf_amd64_", ""},
      {"nv.inf_amd64", ""},
      {"nv.inf__1", ""},
      {".inf_amd64_1", ""},
      {"System32", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(InfPart(c.name), c.part) << c.name;
}

// The overview's read-only session: the disk attached -ReadOnly and left so (an offline one is
// brought online, and offline again before its dismount: the host as it was), its Windows
// partition reached, then one dismount before the folders go; no Remove-PartitionAccessPath, and
// the guest's files as they were.
TEST_F(UpdateGuestTest, AReadOnlySessionNeverMakesTheDiskWritable) {
  host().disks[0].offline = true;
  const std::map<std::string, std::string> before = Snapshot();
  std::string folder;
  {
    GuestDiskSession session(host(), probe(), &Lower, GuestSessionOptions{});
    const auto opened = session.Open({kDiskPath});
    ASSERT_TRUE(opened.ok()) << opened.error().lines;
    ASSERT_EQ(opened->windows.size(), 1u);
    folder = opened->windows[0].root;
    EXPECT_EQ(Get(folder + "\\Windows\\System32\\config\\SYSTEM"), "hive");
    const GuestDiskSession::Released released = session.Release();
    EXPECT_TRUE(released.left.empty());
    EXPECT_TRUE(released.folders_left.empty());
  }
  EXPECT_EQ(host().Commands(),
            (std::vector<std::string>{inventory::MountVhdReadOnlyCommand(kDiskPath),
                                      inventory::PartitionCommand(5),
                                      inventory::SetDiskOnlineCommand(5), inventory::DiskCommand(5),
                                      inventory::PartitionCommand(5),
                                      inventory::AddAccessPathCommand(5, 3, folder),
                                      inventory::SetDiskOfflineCommand(5),
                                      inventory::DismountVhdCommand(kDiskPath)}));
  EXPECT_FALSE(host().disks[0].attached);
  EXPECT_TRUE(host().disks[0].offline);
  EXPECT_TRUE(memory().Tree("M:\\Temp").empty());
  EXPECT_EQ(Snapshot(), before);
}

// A disk that needs nothing more takes three shell starts: the mount with its reads, the access
// paths, the release. Several machines' disks take as many, and a copy of another machine's disk,
// which Windows keeps offline beside it, is left to a session of its own, unchanged.
TEST_F(UpdateGuestTest, ASessionTakesThreeShellStartsWhateverItsDisks) {
  DiskHost::Disk copy = host().disks[0];
  copy.path = "D:\\copy.vhdx";
  copy.number = 7;
  host().disks.push_back(copy);
  for (const bool collides : {false, true}) {
    SCOPED_TRACE(collides);
    host().disks[1].offline = collides;
    host().disks[1].offline_reason = 4;
    DiskHost& shell = host();
    const std::size_t before = shell.starts().size();
    GuestDiskSession session(shell, probe(), &Lower, GuestSessionOptions{});
    const auto opened = session.OpenEach({{{kDiskPath}, {}}, {{"D:\\copy.vhdx"}, {}}});
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_TRUE(opened[0].ok()) << opened[0].error().lines;
    EXPECT_EQ(opened[0]->windows.size(), 1u);
    if (collides) {
      ASSERT_FALSE(opened[1].ok());
      EXPECT_EQ(opened[1].error().kind, GuestDiskSession::OpenFailure::Kind::kAlone);
    } else {
      ASSERT_TRUE(opened[1].ok()) << opened[1].error().lines;
      EXPECT_EQ(opened[1]->windows.size(), 1u);
    }
    EXPECT_TRUE(session.Release().left.empty());
    EXPECT_EQ(shell.starts().size() - before, 3u);
    EXPECT_FALSE(shell.Sent("Set-Disk"));
    for (const DiskHost::Disk& d : shell.disks) EXPECT_FALSE(d.attached) << d.path;
    EXPECT_TRUE(memory().Tree("M:\\Temp").empty());
  }
}

// Without the disk state to ask, a mount that failed is dismounted all the same, and that
// dismount failing is not taken for a disk left attached.
TEST_F(UpdateGuestTest, AReadOnlySessionsFailedMountIsNoDiskLeftAttached) {
  host().faults = {{"Mount-VHD ", "Mount-VHD : the simulated failure\r\n"}};
  GuestDiskSession session(host(), probe(), &Lower, GuestSessionOptions{});
  const auto opened = session.Open({kDiskPath});
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind, GuestDiskSession::OpenFailure::Kind::kFailed);
  EXPECT_EQ(opened.error().lines, std::string("无法挂载虚拟机的磁盘：") + kDiskPath +
                                "\nMount-VHD : the simulated failure\n");
  const GuestDiskSession::Released released = session.Release();
  EXPECT_TRUE(released.left.empty());
  EXPECT_EQ(host().Commands(),
            (std::vector<std::string>{inventory::MountVhdReadOnlyCommand(kDiskPath),
                                      inventory::DismountVhdCommand(kDiskPath)}));
}

}  // namespace
}  // namespace tessivar::operations
