// Tests of the command-line run through the platform seam: exit statuses, where the lines go,
// the JSON documents, and the shell commands, which are the menus' own.
#include "cmd/command_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "base/version.h"
#include "inventory/driver_registry.h"
#include "inventory/json_reader.h"
#include "inventory/vm_gpu_query.h"
#include "operations/vm_check.h"
#include "platform/windows_services.h"
#include "support/fake_console.h"
#include "support/fake_elevation.h"
#include "support/fake_shell.h"

namespace tessivar::cmd {
namespace {

// Folds only ASCII A–Z, so "Off VM" becomes "off vm", while every byte of a multibyte UTF-8 name
// passes through unchanged. Services uses it to compare machine names, which is why "off vm" finds
// "Off VM".
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Scripted Get-VM answer: state 3 is the machine the tests treat as off, state 2 the running one.
constexpr char kTwoVms[] =
    "[{\"Name\": \"Off VM\", \"State\": 3}, {\"Name\": \"On VM\", \"State\": 2}]";
// Partitionable GPUs in PowerShell list format, CRLF line ends, records separated by a blank line;
// after C unescaping the names read \\?\PCI#VEN_1#1 and \\?\PCI#VEN_2#2.
constexpr char kTwoGpus[] =
    "Name : \\\\?\\PCI#VEN_1#1\r\nMinPartitionVRAM : 0\r\n\r\n"
    "Name : \\\\?\\PCI#VEN_2#2\r\nMinPartitionVRAM : 0\r\n";
// The host's video adapters; the tests expect Card One paired with \\?\PCI#VEN_1#1, so GPU names
// are matched through these device IDs.
constexpr char kAdapters[] =
    "[{\"Name\": \"Card One\", \"PNPDeviceID\": \"PCI\\\\VEN_1\\\\1\"},"
    " {\"Name\": \"Card Two\", \"PNPDeviceID\": \"PCI\\\\VEN_2\\\\2\"}]";
// A check answer for Off VM whose adapter list is empty, the state a successful disable should
// leave.
constexpr char kCheckedNoAdapter[] =
    "{\"Name\": \"Off VM\", \"GuestControlledCacheTypes\": false, \"LowMemoryMappedIoSpace\": 1, "
    "\"HighMemoryMappedIoSpace\": 2, \"GpuPartitionAdapters\": []}";
constexpr char kDisabled[] =
    "-----------------------\n正在禁用虚拟机上的GPU-PV显卡\n已经禁用虚拟机上的GPU-PV显卡\n";

class CommandRunTest : public ::testing::Test {
 protected:
  // Each run builds fresh consoles whose inputs hold lines, so any prompt would consume input, and
  // tests assert the read counts stay zero. shell_ and elevation_ persist across runs unless a
  // test replaces the shell, and the executable path is prepended as the first argument.
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "C:\\t\\tessivar.exe");
    elevation_.args = args;
    out_ = std::make_unique<testing::FakeConsole>("1\n1\n1\n");
    err_ = std::make_unique<testing::FakeConsole>("1\n");
    reader_ = std::make_unique<LineReader>(*out_);
    // These services carry no SHA-256 hasher, which the status test depends on; err_ receives
    // standard error.
    Services services{*out_, elevation_, shell_, *fs_, *reader_, &Lower, nullptr, err_.get()};
    return RunMain(services);
  }
  const std::string& Out() const { return out_->output(); }
  const std::string& Err() const { return err_->output(); }

  // The document on standard output, parsed; its members by key.
  const inventory::JsonValue* Member(const inventory::JsonValue& object, std::string_view key) {
    for (const inventory::JsonMember& m : object.members) {
      if (m.key == key) return &m.value;
    }
    ADD_FAILURE() << "no member " << key;
    return nullptr;
  }
  // Parses the whole of standard output as one JSON document; on failure it reports the output and
  // returns an empty value, so later lookups fail too.
  inventory::JsonValue Document() {
    Result<inventory::JsonValue> doc = inventory::ParseJson(Out());
    EXPECT_TRUE(doc.ok()) << Out();
    return doc.ok() ? *doc : inventory::JsonValue{};
  }
  // The texts of the "messages" array in order; empty when the member is missing.
  std::vector<std::string> Messages(const inventory::JsonValue& doc) {
    std::vector<std::string> lines;
    if (const inventory::JsonValue* m = Member(doc, "messages")) {
      for (const inventory::JsonValue& line : m->items) lines.push_back(line.text);
    }
    return lines;
  }

  testing::FakeElevation elevation_;
  testing::FakeShell shell_;
  // The real file system, created once per fixture.
  const std::unique_ptr<platform::FileSystem> fs_ = platform::CreateSystemFileSystem();
  std::unique_ptr<testing::FakeConsole> out_;
  std::unique_ptr<testing::FakeConsole> err_;
  std::unique_ptr<LineReader> reader_;
};

// Help, version and usage errors end before elevation matters: each case runs elevated and not,
// with status 0 for help and version and 2 for usage errors, whose text goes to standard error.
TEST_F(CommandRunTest, HelpVersionAndUsageErrorsNeedNoElevationAndNoShell) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--help"}, 0, UsageText(), ""},
      {{"--version"}, 0, "Tessivar " + std::string(kVersion) + "\n", ""},
      {{"disable"},
       2,
       "",
       "tessivar：命令 disable 缺少虚拟机名称\n运行 tessivar.exe --help 查看用法\n"},
      {{"status", "x"}, 2, "", "tessivar：多余的参数：“x”\n运行 tessivar.exe --help 查看用法\n"},
  };
  // shell_ and elevation_ are not reset between these eight runs, so the emptiness checks cover
  // every run so far, not just the last.
  for (const bool elevated : {true, false}) {
    for (const auto& c : cases) {
      elevation_.elevated = elevated;
      EXPECT_EQ(Run(c.args), c.status) << c.args[0];
      EXPECT_EQ(Out(), c.out);
      EXPECT_EQ(Err(), c.err);
      EXPECT_TRUE(shell_.calls().empty());
      EXPECT_TRUE(elevation_.relaunches.empty());
      EXPECT_EQ(out_->reads() + err_->reads(), 0);
    }
  }
}

// Numbers such as exitCode are read back through the value's text, hence "0".
TEST_F(CommandRunTest, VersionAsJson) {
  elevation_.elevated = false;
  EXPECT_EQ(Run({"--version", "--json"}), 0);
  const inventory::JsonValue doc = Document();
  EXPECT_EQ(Member(doc, "command")->text, "version");
  EXPECT_EQ(Member(doc, "tessivar")->text, std::string(kVersion));
  EXPECT_EQ(Member(doc, "exitCode")->text, "0");
  EXPECT_TRUE(Messages(doc).empty());
  EXPECT_EQ(Err(), "");
}

// Every command that needs the host ends with 4 when not elevated, writing only to standard error,
// with no relaunch, no shell call and no prompt.
TEST_F(CommandRunTest, NotElevatedEndsWithFourBeforeAnyShell) {
  elevation_.elevated = false;
  for (const auto& args : std::vector<std::vector<std::string>>{{"enable", "Off VM"},
                                                                {"disable", "Off VM"},
                                                                {"update", "Off VM", "--gpu", "1"},
                                                                {"status"},
                                                                {"update", "--all"}}) {
    EXPECT_EQ(Run(args), 4) << args[0];
    EXPECT_EQ(Out(), "");
    EXPECT_NE(Err().find("需要管理员权限"), std::string::npos) << Err();
    EXPECT_NE(Err().find("使用最高权限运行"), std::string::npos) << Err();
    EXPECT_TRUE(shell_.calls().empty());
    EXPECT_TRUE(elevation_.relaunches.empty());
    EXPECT_EQ(out_->reads() + err_->reads(), 0);
  }
  // The same refusal under --json is a document with ok false, whose one message is the
  // standard-error text without its final newline.
  EXPECT_EQ(Run({"disable", "Off VM", "--json"}), 4);
  const inventory::JsonValue doc = Document();
  EXPECT_EQ(Member(doc, "exitCode")->text, "4");
  EXPECT_EQ(Member(doc, "ok")->kind, inventory::JsonKind::kFalse);
  EXPECT_EQ(Member(doc, "command")->text, "disable");
  EXPECT_EQ(Messages(doc), std::vector<std::string>{Err().substr(0, Err().size() - 1)});
}

// The three answers are consumed in order: the VM list, the empty output of the removal, and the
// check that follows it. Output is switched to UTF-8 once and restored once.
TEST_F(CommandRunTest, DisableByNameRunsTheMenusCommandsAndNeverReads) {
  shell_.Answer(kTwoVms);
  shell_.Answer("");
  shell_.Answer(kCheckedNoAdapter);
  // Letter case ignored, as Hyper-V ignores it.
  EXPECT_EQ(Run({"disable", "off vm"}), 0);
  EXPECT_EQ(shell_.commands(),
            (std::vector<std::string>{std::string(inventory::kVmListCommand),
                                      "Remove-VMGpuPartitionAdapter -VMName 'Off VM'",
                                      operations::CheckCommand({"Off VM", 3})}));
  EXPECT_EQ(Out(), kDisabled) << "no banner, no closing prompt";
  EXPECT_EQ(Err(), "");
  EXPECT_EQ(out_->reads() + err_->reads(), 0);
  EXPECT_EQ(out_->utf8_switches(), 1);
  EXPECT_EQ(out_->restores(), 1);
}

// Under --json the human lines move to standard error and the document alone goes to standard
// output; messages repeats those lines without newlines. "version" is the document's own format
// number, separate from the program version in "tessivar".
TEST_F(CommandRunTest, JsonGoesToStandardOutputAndTheLinesToStandardError) {
  shell_.Answer(kTwoVms);
  shell_.Answer("");
  shell_.Answer(kCheckedNoAdapter);
  EXPECT_EQ(Run({"disable", "Off VM", "--json"}), 0);
  EXPECT_EQ(Err(), kDisabled);
  const inventory::JsonValue doc = Document();
  EXPECT_EQ(Member(doc, "version")->text, "1");
  EXPECT_EQ(Member(doc, "tessivar")->text, std::string(kVersion));
  EXPECT_EQ(Member(doc, "command")->text, "disable");
  EXPECT_EQ(Member(doc, "exitCode")->text, "0");
  EXPECT_EQ(Member(doc, "ok")->kind, inventory::JsonKind::kTrue);
  const inventory::JsonValue* machine = Member(doc, "machine");
  EXPECT_EQ(Member(*machine, "name")->text, "Off VM");
  EXPECT_EQ(Member(*machine, "state")->text, "3");
  EXPECT_EQ(Member(*machine, "off")->kind, inventory::JsonKind::kTrue);
  EXPECT_EQ(Messages(doc),
            (std::vector<std::string>{"-----------------------", "正在禁用虚拟机上的GPU-PV显卡",
                                      "已经禁用虚拟机上的GPU-PV显卡"}));
}

// With --ascii the same document, in ASCII alone: also for a usage error's.
TEST_F(CommandRunTest, AsciiDocumentIsTheSameInAsciiAlone) {
  // True only if every byte is below 0x80, so any UTF-8 multibyte character fails it.
  const auto ascii_only = [](const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  // A single object rather than an array is still read as a list of one machine; its state 2 makes
  // the disable refuse with status 1.
  shell_.Answer("{\"Name\": \"测试虚拟机1\", \"State\": 2}");
  EXPECT_EQ(Run({"disable", "测试虚拟机1", "--json", "--ascii"}), 1);
  EXPECT_TRUE(ascii_only(Out())) << Out();
  // Only the document is escaped; standard error keeps the UTF-8 lines, and once parsed the name
  // reads back as the original text.
  EXPECT_EQ(Err(), "-----------------------\n要禁用GPU-PV的虚拟机没有关机\n") << "the lines as ever";
  inventory::JsonValue doc = Document();
  EXPECT_EQ(Member(*Member(doc, "machine"), "name")->text, "测试虚拟机1");
  EXPECT_EQ(Messages(doc).back(), "要禁用GPU-PV的虚拟机没有关机");

  // An unknown command still produces a document, with exit status 2.
  EXPECT_EQ(Run({"frobnicate", "--json", "--ascii"}), 2);
  EXPECT_TRUE(ascii_only(Out())) << Out();
  doc = Document();
  EXPECT_EQ(Messages(doc).front(), "tessivar：未知的命令：“frobnicate”");
}

// Each case stops after the one Get-VM call with status 1: no such name, an empty host, a pattern,
// two names equal under case folding (Dup and dUP both match "dup", Solo does not), and a running
// machine. The shell is replaced per case, so call counts cover only that run.
TEST_F(CommandRunTest, MachineThatIsMissingSharedOrRunningFails) {
  const struct {
    std::string vms;
    std::string name;
    std::string out;
  } cases[] = {
      {kTwoVms, "Off", "找不到名为“Off”的虚拟机\n主机上的虚拟机：\n  Off VM\n  On VM\n"},
      {"[]", "Off VM", "找不到名为“Off VM”的虚拟机\n主机上没有虚拟机\n"},
      // A pattern is no name.
      {kTwoVms, "*", "找不到名为“*”的虚拟机\n主机上的虚拟机：\n  Off VM\n  On VM\n"},
      {"[{\"Name\": \"Dup\", \"State\": 3}, {\"Name\": \"Solo\", \"State\": 3},"
       " {\"Name\": \"dUP\", \"State\": 3}]",
       "dup",
       "有2台虚拟机名为“dup”（名称不区分大小写）：\n  Dup\n  "
       "dUP\n虚拟机名称不唯一，请先重命名该虚拟机\n"},
      {kTwoVms, "On VM", "-----------------------\n要禁用GPU-PV的虚拟机没有关机\n"},
  };
  for (const auto& c : cases) {
    shell_ = testing::FakeShell();
    shell_.Answer(c.vms);
    EXPECT_EQ(Run({"disable", c.name}), 1) << c.name;
    EXPECT_EQ(Out(), c.out);
    EXPECT_EQ(shell_.calls().size(), 1u) << c.name;
  }
  shell_ = testing::FakeShell();
  // Here the output holds only the exit status after the list-reading error.
  shell_.Fail("Get-VM : no Hyper-V\r\n", 1);
  EXPECT_EQ(Run({"enable", "Off VM"}), 1);
  EXPECT_EQ(Out(), "读取虚拟机列表错误：exit status 1\n");
}

TEST_F(CommandRunTest, GpuChosenByNumberOrInstancePathAndNeverAsked) {
  const std::string listing =
      "[1] Card One\n    \\\\?\\PCI#VEN_1#1\n[2] Card Two\n    \\\\?\\PCI#VEN_2#2\n";
  const struct {
    std::vector<std::string> args;
    bool chosen;
    std::string text;  // the Add-VMGpuPartitionAdapter command, or the output when none is chosen
  } cases[] = {
      {{"enable", "Off VM"},
       false,
       "主机上有2个可分区的显卡，请用 --gpu <编号|实例路径> 选择其中一个：\n" + listing},
      {{"enable", "Off VM", "--gpu", "3"},
       false,
       "没有编号为3的可分区显卡，主机上的可分区显卡：\n" + listing},
      {{"enable", "Off VM", "--gpu", "0"},
       false,
       "没有编号为0的可分区显卡，主机上的可分区显卡：\n" + listing},
      {{"enable", "Off VM", "--gpu", "PCI#VEN_2#2"},
       false,
       "没有实例路径为“PCI#VEN_2#2”的可分区显卡，主机上的可分区显卡：\n" + listing},
      {{"enable", "Off VM", "--gpu", "02"},
       true,
       "Add-VMGpuPartitionAdapter -VMName 'Off VM' -InstancePath '\\\\?\\PCI#VEN_2#2'"},
      {{"enable", "Off VM", "--gpu", "\\\\?\\pci#ven_2#2"},
       true,
       "Add-VMGpuPartitionAdapter -VMName 'Off VM' -InstancePath '\\\\?\\PCI#VEN_2#2'"},
  };
  for (const auto& c : cases) {
    shell_ = testing::FakeShell();
    shell_.Answer(kTwoVms);
    shell_.Answer(kTwoGpus);
    shell_.Answer(kAdapters);
    // The scripted host shows no adapter afterwards: a chosen GPU's enable fails at its check.
    EXPECT_EQ(Run(c.args), 1) << c.args.back();
    if (!c.chosen) {
      EXPECT_EQ(Out(), c.text);
      EXPECT_EQ(shell_.calls().size(), 3u);
      continue;
    }
    // Calls 0 to 2 are the three queries and call 3 is step 1, so the Add command is call 4.
    ASSERT_GT(shell_.calls().size(), 4u);
    EXPECT_EQ(shell_.calls()[4].command, c.text);
    EXPECT_NE(Out().find("[7] 正在检查虚拟机的GPU-PV显卡 错误"), std::string::npos) << Out();
  }
}

// Three queries, six steps answered empty, the check showing VEN_1's adapter, and an unanswered
// registry query make 11 calls. The document names the chosen GPU by number, name and instance
// path.
TEST_F(CommandRunTest, EnableThatSucceedsEndsWithZeroAndNamesTheGpuInJson) {
  shell_.Answer(kTwoVms);
  shell_.Answer(kTwoGpus);
  shell_.Answer(kAdapters);
  for (int i = 0; i < 6; ++i) shell_.Answer("");
  shell_.Answer(
      "{\"GpuPartitionAdapters\": [\"\\\\\\\\?\\\\PCI#VEN_1#1\"], \"GuestControlledCacheTypes\": "
      "true, \"LowMemoryMappedIoSpace\": 1073741824, \"HighMemoryMappedIoSpace\": 34359738368}");
  EXPECT_EQ(Run({"--json", "enable", "Off VM", "--gpu=1"}), 0);
  EXPECT_EQ(shell_.calls().size(), 11u) << "the steps, the check and the registry query";
  const inventory::JsonValue doc = Document();
  EXPECT_EQ(Member(doc, "command")->text, "enable");
  const inventory::JsonValue* gpu = Member(doc, "gpu");
  EXPECT_EQ(Member(*gpu, "number")->text, "1");
  EXPECT_EQ(Member(*gpu, "name")->text, "Card One");
  EXPECT_EQ(Member(*gpu, "instancePath")->text, "\\\\?\\PCI#VEN_1#1");
  EXPECT_EQ(Messages(doc).back(), "[6] 配置虚拟机最大内存映射I/O ....");
  EXPECT_NE(Err().find("[1] 正在移除存在的GPU-PV显卡 ....\n"), std::string::npos) << Err();
}

// Step 1 succeeds and the Add fails, so no later step or check runs. The shell's error lines
// become messages with carriage returns removed, followed by an empty message.
TEST_F(CommandRunTest, AFailedStepEndsWithOneAndItsShellLinesWithoutCarriageReturns) {
  shell_.Answer(kTwoVms);
  shell_.Answer(kTwoGpus);
  shell_.Answer(kAdapters);
  shell_.Answer("");
  shell_.Fail("Add-VMGpuPartitionAdapter : boom\r\nAt line:1 char:1\r\n");
  EXPECT_EQ(Run({"enable", "Off VM", "--gpu", "1", "--json"}), 1);
  EXPECT_EQ(shell_.calls().size(), 5u);
  const inventory::JsonValue doc = Document();
  EXPECT_EQ(Member(doc, "ok")->kind, inventory::JsonKind::kFalse);
  const std::vector<std::string> messages = Messages(doc);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()),
            (std::vector<std::string>{"Add-VMGpuPartitionAdapter : boom", "At line:1 char:1", ""}));
}

TEST_F(CommandRunTest, StatusWithoutSha256SaysSoAndFails) {
  // No hasher in these services: the overview cannot compare, as the menus' entry 4 says.
  EXPECT_EQ(Run({"status", "--json"}), 1);
  EXPECT_EQ(Err(), "-----------------------\n无法比较文件内容：系统没有提供SHA-256\n");
  // The missing hasher is found before any host query is run.
  EXPECT_TRUE(shell_.calls().empty());
  const inventory::JsonValue doc = Document();
  EXPECT_EQ(Member(doc, "command")->text, "status");
  EXPECT_EQ(Member(doc, "exitCode")->text, "1");
}

// 0 when nothing failed, even with nothing updated; 1 when everything failed; 3 when some updates
// succeeded and others failed, e.g. 2 and 1 or 1 and 5.
TEST(UpdateAllStatusTest, DoneFailedOrPartial) {
  const struct {
    std::size_t updated, failed;
    int status;
  } cases[] = {{0, 0, 0}, {3, 0, 0}, {0, 2, 1}, {2, 1, 3}, {1, 5, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateAllStatus(c.updated, c.failed), c.status) << c.updated << "/" << c.failed;
  }
}

// The running state is refused right after the VM list, before the GPU list is queried.
TEST_F(CommandRunTest, UpdateOfARunningMachineFailsBeforeAnyGpuIsLookedFor) {
  shell_.Answer(kTwoVms);
  EXPECT_EQ(Run({"update", "On VM", "--gpu", "2", "--partition", "1"}), 1);
  EXPECT_EQ(Out(), "-----------------------\n要更新GPU-PV显卡驱动程序的虚拟机没有关机\n");
  EXPECT_EQ(shell_.calls().size(), 1u);
}

// The check's answer for Off VM with these adapters (a JSON array of instance paths).
std::string Checked(std::string_view adapters) {
  return "{\"Name\": \"Off VM\", \"GuestControlledCacheTypes\": false, \"LowMemoryMappedIoSpace\": "
         "1, \"HighMemoryMappedIoSpace\": 2, \"GpuPartitionAdapters\": " +
         std::string(adapters) + "}";
}

// The fourth command is always the check of the machine's adapters. One adapter of a listed GPU
// settles the GPU without --gpu, and --gpu naming a different GPU is refused. With no adapter, two
// adapters or an adapter the host does not list, the command asks as before unless --gpu is given.
// A settled GPU's driver registry query follows as the fifth command, keyed by its PNP device ID.
TEST_F(CommandRunTest, UpdateTakesTheGpuOfTheMachinesOnlyAdapter) {
  // JSON strings that decode to \\?\PCI#VEN_1#1 and \\?\PCI#VEN_2#2.
  constexpr char kOne[] = "\"\\\\\\\\?\\\\PCI#VEN_1#1\"";
  constexpr char kTwo[] = "\"\\\\\\\\?\\\\PCI#VEN_2#2\"";
  const std::string listing =
      "[1] Card One\n    \\\\?\\PCI#VEN_1#1\n[2] Card Two\n    \\\\?\\PCI#VEN_2#2\n";
  const std::string ask = "主机上有2个可分区的显卡，请用 --gpu <编号|实例路径> 选择其中一个：\n" + listing;
  // What the update itself says first: the scripted host has no driver files for either GPU.
  const std::string updates = "-----------------------\n找不到该显卡的驱动程序文件";
  const struct {
    std::string what;
    std::vector<std::string> args;
    std::string adapters;  // the check's GpuPartitionAdapters
    std::string out;       // what standard output starts with
    std::string registry;  // the registry query of the GPU written, or "" when none is
  } cases[] = {
      {"one adapter: no --gpu needed on a host of two",
       {"update", "Off VM"},
       std::string("[") + kTwo + "]",
       "虚拟机的GPU-PV显卡：Card Two\n" + updates,
       "PCI\\VEN_2\\2"},
      {"--gpu naming the adapter's GPU",
       {"update", "Off VM", "--gpu", "\\\\?\\pci#ven_2#2"},
       std::string("[") + kTwo + "]",
       updates,
       "PCI\\VEN_2\\2"},
      {"--gpu naming another GPU: refused, naming both",
       {"update", "Off VM", "--gpu", "1"},
       std::string("[") + kTwo + "]",
       "虚拟机“Off VM”的GPU-PV显卡是Card Two，不是 --gpu 选择的Card "
       "One：另一块显卡的驱动程序包在这台虚拟机中不能工作\n",
       ""},
      {"no adapter: asked as before", {"update", "Off VM"}, "[]", ask, ""},
      {"no adapter, --gpu given", {"update", "Off VM", "--gpu", "1"}, "null", updates,
       "PCI\\VEN_1\\1"},
      {"two adapters: asked as before",
       {"update", "Off VM"},
       std::string("[") + kOne + ", " + kTwo + "]",
       ask,
       ""},
      {"two adapters, --gpu given",
       {"update", "Off VM", "--gpu", "2"},
       std::string("[") + kOne + ", " + kTwo + "]",
       updates,
       "PCI\\VEN_2\\2"},
      {"an adapter of a GPU the host does not list: asked",
       {"update", "Off VM"},
       "[\"\\\\\\\\?\\\\PCI#VEN_9#9\"]",
       ask,
       ""},
  };
  for (const auto& c : cases) {
    shell_ = testing::FakeShell();
    shell_.Answer(kTwoVms);
    shell_.Answer(kTwoGpus);
    shell_.Answer(kAdapters);
    shell_.Answer(Checked(c.adapters));
    EXPECT_EQ(Run(c.args), 1) << c.what;
    EXPECT_EQ(Out().substr(0, c.out.size()), c.out) << c.what << "\n" << Out();
    const std::vector<std::string> commands = shell_.commands();
    ASSERT_GE(commands.size(), 4u) << c.what;
    EXPECT_EQ(commands[3], operations::CheckCommand({"Off VM", 3})) << c.what;
    // No GPU was settled, so no registry query follows the check.
    if (c.registry.empty()) {
      EXPECT_EQ(commands.size(), 4u) << c.what << ": nothing looked for on a disk";
    } else {
      ASSERT_GE(commands.size(), 5u) << c.what;
      EXPECT_EQ(commands[4], inventory::DriverRegistryCommand(c.registry)) << c.what;
    }
  }
}

// Both GPUs are named "Card", so the refusal adds each instance path in parentheses; no GPU is
// chosen, so the document's gpu is null and the calls stop after the check.
TEST_F(CommandRunTest, UpdateMismatchOfTwoGpusOfOneModelNamesTheirPaths) {
  shell_.Answer(kTwoVms);
  shell_.Answer(kTwoGpus);
  shell_.Answer(
      "[{\"Name\": \"Card\", \"PNPDeviceID\": \"PCI\\\\VEN_1\\\\1\"},"
      " {\"Name\": \"Card\", \"PNPDeviceID\": \"PCI\\\\VEN_2\\\\2\"}]");
  shell_.Answer(Checked("\"\\\\\\\\?\\\\PCI#VEN_1#1\""));
  EXPECT_EQ(Run({"update", "Off VM", "--gpu", "2", "--json"}), 1);
  EXPECT_EQ(Err(),
            "虚拟机“Off VM”的GPU-PV显卡是Card（\\\\?\\PCI#VEN_1#1），不是 --gpu "
            "选择的Card（\\\\?\\PCI#VEN_2#2）：另一块显卡的驱动程序包在这台虚拟机中不能工作\n");
  const inventory::JsonValue doc = Document();
  EXPECT_EQ(Member(doc, "gpu")->kind, inventory::JsonKind::kNull);
  EXPECT_EQ(shell_.calls().size(), 4u);
}

// First, a failing check prints its exit status and then the shell's error lines without carriage
// returns. Second, an empty check answer is reported as the machine not being found.
TEST_F(CommandRunTest, UpdateWhoseAdaptersCannotBeReadStops) {
  shell_.Answer(kTwoVms);
  shell_.Answer(kTwoGpus);
  shell_.Answer(kAdapters);
  shell_.Fail("Get-VM : no such machine\r\n", 1);
  EXPECT_EQ(Run({"update", "Off VM", "--gpu", "1"}), 1);
  EXPECT_EQ(Out(), "读取虚拟机的GPU-PV显卡错误：exit status 1\nGet-VM : no such machine\n");
  EXPECT_EQ(shell_.calls().size(), 4u);

  shell_ = testing::FakeShell();
  shell_.Answer(kTwoVms);
  shell_.Answer(kTwoGpus);
  shell_.Answer(kAdapters);
  shell_.Answer("");  // the machine is gone
  EXPECT_EQ(Run({"update", "Off VM"}), 1);
  EXPECT_EQ(Out(), "找不到虚拟机“Off VM”\n");
}

}  // namespace
}  // namespace tessivar::cmd
