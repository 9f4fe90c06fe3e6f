// Tests of the command-line parser: a table of argument vectors, good and bad, and on Windows
// whole command lines split by the platform's own CommandLineToArgvW.
#include "cmd/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include "base/unicode.h"
#endif

namespace tessivar::cmd {
namespace {

constexpr char kGpuPath[] =
    R"(\\?\PCI#VEN_10DE&DEV_2860&SUBSYS_252D1043&REV_A1#4&296b7397&0&0008#{064092b3-625e-43bf-9eb5-dc845897dd59}\GPUPARAV)";

struct Good {
  std::vector<std::string> args;
  Command command;
  std::string machine = {};
  std::optional<std::string> gpu = {};
  std::optional<std::int64_t> partition = {};
  bool json = false;
  bool all = false;
};

void ExpectInvocation(const ParsedArguments& got, const Good& c, const std::string& where) {
  ASSERT_FALSE(got.error.has_value()) << where << ": " << *got.error;
  EXPECT_EQ(got.invocation.command, c.command) << where;
  EXPECT_EQ(got.invocation.machine, c.machine) << where;
  EXPECT_EQ(got.invocation.gpu, c.gpu) << where;
  EXPECT_EQ(got.invocation.partition, c.partition) << where;
  EXPECT_EQ(got.invocation.json, c.json) << where;
  EXPECT_EQ(got.invocation.all, c.all) << where;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

TEST(ArgumentsTest, GoodCommandLines) {
  const Good cases[] = {
      {{}, Command::kMenus},
      {{"--help"}, Command::kHelp},
      {{"-h"}, Command::kHelp},
      {{"/?"}, Command::kHelp},
      {{"enable", "A", "--help"}, Command::kHelp},
      // --help wins over what would be an error.
      {{"frobnicate", "--HELP"}, Command::kHelp},
      {{"--version"}, Command::kVersion},
      {{"--version", "--json"}, Command::kVersion, "", {}, {}, true},
      {{"--json", "--Version"}, Command::kVersion, "", {}, {}, true},
      {{"enable", "A"}, Command::kEnable, "A"},
      {{"ENABLE", "A"}, Command::kEnable, "A"},
      {{"disable", "Win 11 'Dev'"}, Command::kDisable, "Win 11 'Dev'"},
      {{"disable", "测试虚拟机1"}, Command::kDisable, "测试虚拟机1"},
      {{"enable", "测试虚拟机1", "--gpu", "2"}, Command::kEnable, "测试虚拟机1", "2"},
      {{"enable", "--gpu=2", "A"}, Command::kEnable, "A", "2"},
      {{"enable", "A", "--GPU", kGpuPath}, Command::kEnable, "A", kGpuPath},
      {{"enable", "A", std::string("--gpu=") + kGpuPath}, Command::kEnable, "A", kGpuPath},
      {{"update", "A"}, Command::kUpdate, "A"},
      {{"update", "A", "--partition", "2", "--json"}, Command::kUpdate, "A", {}, 2, true},
      {{"update", "--partition=02", "--gpu", "1", "A"}, Command::kUpdate, "A", "1", 2},
      {{"--json", "disable", "A"}, Command::kDisable, "A", {}, {}, true},
      {{"disable", "A", "--json", "--json"}, Command::kDisable, "A", {}, {}, true},
      // After "--" everything is the machine's name, --json and --help included.
      {{"disable", "--", "--json"}, Command::kDisable, "--json"},
      {{"disable", "--", "-h"}, Command::kDisable, "-h"},
      {{"disable", "--json", "--", "-x"}, Command::kDisable, "-x", {}, {}, true},
      {{"disable", "-"}, Command::kDisable, "-"},
      // A name that is only blanks or has an equals sign is still a name.
      {{"disable", " "}, Command::kDisable, " "},
      {{"disable", "a=b"}, Command::kDisable, "a=b"},
      {{"status"}, Command::kStatus},
      {{"STATUS", "--json"}, Command::kStatus, "", {}, {}, true},
      {{"update", "--all"}, Command::kUpdate, "", {}, {}, false, true},
      {{"--json", "update", "--ALL"}, Command::kUpdate, "", {}, {}, true, true},
  };
  for (const Good& c : cases) ExpectInvocation(ParseArguments(c.args), c, Joined(c.args));
}

// --ascii goes with --json, anywhere --json may stand; it is set beside an error too.
TEST(ArgumentsTest, AsciiGoesWithJson) {
  const struct {
    std::vector<std::string> args;
    bool ascii;
    std::optional<std::string> error;
  } cases[] = {
      {{"status", "--json", "--ascii"}, true, std::nullopt},
      {{"--ASCII", "--json", "update", "--all"}, true, std::nullopt},
      {{"--version", "--ascii", "--json"}, true, std::nullopt},
      {{"status", "--json"}, false, std::nullopt},
      {{"disable", "--json", "--", "--ascii"}, false, std::nullopt},
      {{"status", "--ascii"}, true, "选项 --ascii 只能与 --json 同用"},
      {{"status", "--json", "--ascii=1"}, false, "选项 --ascii 不带值"},
      {{"enable", "--json", "--ascii"}, true, "命令 enable 缺少虚拟机名称"},
  };
  for (const auto& c : cases) {
    const ParsedArguments got = ParseArguments(c.args);
    EXPECT_EQ(got.invocation.ascii, c.ascii) << Joined(c.args);
    EXPECT_EQ(got.error, c.error) << Joined(c.args);
  }
}

struct Bad {
  std::vector<std::string> args;
  std::string error;
  bool json = false;
};

TEST(ArgumentsTest, BadCommandLinesAreUsageErrors) {
  const Bad cases[] = {
      {{"frobnicate"}, "未知的命令：“frobnicate”"},
      {{"--frobnicate"}, "未知的选项：--frobnicate"},
      {{"--json"}, "缺少命令", true},
      {{"--version", "x"}, "多余的参数：“x”"},
      {{"enable"}, "命令 enable 缺少虚拟机名称"},
      {{"update", "--json"}, "命令 update 缺少虚拟机名称", true},
      {{"enable", ""}, "虚拟机名称为空"},
      {{"enable", "A", "B"}, "多余的参数：“B”"},
      {{"disable", "--", "A", "B"}, "多余的参数：“B”"},
      {{"enable", "A", "--gpu"}, "选项 --gpu 缺少值"},
      // The next option is not taken for a value; a script that asked for JSON still gets it.
      {{"enable", "A", "--gpu", "--json"}, "选项 --gpu 缺少值", true},
      {{"enable", "A", "--gpu="}, "选项 --gpu 的值为空"},
      {{"enable", "A", "--gpu", ""}, "选项 --gpu 的值为空"},
      {{"enable", "A", "--gpu", "1", "--gpu=2"}, "选项 --gpu 重复"},
      {{"enable", "A", "--json=yes"}, "选项 --json 不带值"},
      {{"disable", "A", "--gpu", "1"}, "命令 disable 没有选项：--gpu"},
      {{"enable", "A", "--partition", "1"}, "命令 enable 没有选项：--partition"},
      {{"enable", "A", "-g", "1"}, "命令 enable 没有选项：-g"},
      {{"update", "A", "--partition", "0"}, "选项 --partition 的值不是从1起的编号：“0”"},
      {{"update", "A", "--partition=-1"}, "选项 --partition 的值不是从1起的编号：“-1”"},
      {{"update", "A", "--partition", "1.5"}, "选项 --partition 的值不是从1起的编号：“1.5”"},
      {{"update", "A", "--partition", "１"}, "选项 --partition 的值不是从1起的编号：“１”"},
      {{"update", "A", "--partition", "99999999999999999999"},
       "选项 --partition 的值不是从1起的编号：“99999999999999999999”"},
      {{"update", "A", "--partition", "1", "--partition", "2"}, "选项 --partition 重复"},
      {{"status", "A"}, "多余的参数：“A”"},
      {{"status", "--gpu", "1"}, "命令 status 没有选项：--gpu"},
      {{"status", "--all"}, "命令 status 没有选项：--all"},
      {{"enable", "--all"}, "命令 enable 没有选项：--all"},
      {{"update", "--all", "A"}, "选项 --all 不能与虚拟机名称同用"},
      {{"update", "A", "--all"}, "选项 --all 不能与虚拟机名称同用"},
      {{"update", "--all", "--gpu", "1"}, "选项 --all 不能与 --gpu 同用"},
      {{"update", "--all", "--partition=1"}, "选项 --all 不能与 --partition 同用"},
      {{"update", "--all=yes"}, "选项 --all 不带值"},
  };
  for (const Bad& c : cases) {
    const ParsedArguments got = ParseArguments(c.args);
    ASSERT_TRUE(got.error.has_value()) << Joined(c.args);
    EXPECT_EQ(*got.error, c.error) << Joined(c.args);
    EXPECT_EQ(got.invocation.json, c.json) << Joined(c.args);
  }
}

struct Remote {
  std::vector<std::string> args;
  Command command;
  std::vector<std::string> hosts;
  bool cluster = false;
  std::string cluster_name = {};
  bool ssh = false;
  std::optional<std::int64_t> timeout = {};
};

TEST(ArgumentsTest, SeveralHosts) {
  const Remote cases[] = {
      {{"status", "--hosts", "hv1,hv2"}, Command::kStatus, {"hv1", "hv2"}},
      // Blanks around names dropped, a name given twice in any letter case kept once.
      {{"status", "--hosts= hv1 , HV1,hv2.corp.example.com"},
       Command::kStatus,
       {"hv1", "hv2.corp.example.com"}},
      {{"status", "--hosts", "10.0.0.5", "--ssh", "--timeout", "30"},
       Command::kStatus,
       {"10.0.0.5"},
       false,
       "",
       true,
       30},
      {{"status", "--cluster"}, Command::kStatus, {}, true},
      {{"status", "--cluster", "--json"}, Command::kStatus, {}, true},
      {{"status", "--cluster", "hvclus"}, Command::kStatus, {}, true, "hvclus"},
      {{"status", "--cluster=hvclus", "--ssh"}, Command::kStatus, {}, true, "hvclus", true},
      {{"update", "--all", "--hosts", "a,b"}, Command::kUpdate, {"a", "b"}},
      {{"update", "--cluster", "--all"}, Command::kUpdate, {}, true},
  };
  for (const Remote& c : cases) {
    const ParsedArguments got = ParseArguments(c.args);
    ASSERT_FALSE(got.error.has_value()) << Joined(c.args) << ": " << *got.error;
    EXPECT_EQ(got.invocation.command, c.command) << Joined(c.args);
    EXPECT_EQ(got.invocation.hosts, c.hosts) << Joined(c.args);
    EXPECT_EQ(got.invocation.cluster, c.cluster) << Joined(c.args);
    EXPECT_EQ(got.invocation.cluster_name, c.cluster_name) << Joined(c.args);
    EXPECT_EQ(got.invocation.ssh, c.ssh) << Joined(c.args);
    EXPECT_EQ(got.invocation.timeout, c.timeout) << Joined(c.args);
    EXPECT_TRUE(got.invocation.Remote()) << Joined(c.args);
  }

  const Bad bad[] = {
      {{"status", "--hosts"}, "选项 --hosts 缺少值"},
      {{"status", "--hosts", "--json"}, "选项 --hosts 缺少值", true},
      {{"status", "--hosts="}, "选项 --hosts 的值为空"},
      {{"status", "--hosts", "a,,b"}, "选项 --hosts：主机列表中有空的主机名"},
      // Nothing but a host name ever reaches the fan-out's command text.
      {{"status", "--hosts", "a;Remove-Item x"}, "选项 --hosts：不是主机名：“a;Remove-Item x”"},
      {{"status", "--hosts", "hv1,'x'"}, "选项 --hosts：不是主机名：“'x'”"},
      {{"status", "--hosts", "-hv1"}, "选项 --hosts 缺少值"},
      {{"status", "--hosts=root@hv1:22"}, "选项 --hosts：不是主机名：“root@hv1:22”"},
      {{"status", "--hosts", "a", "--hosts", "b"}, "选项 --hosts 重复"},
      {{"status", "--cluster", "c$(x)"}, "选项 --cluster 的值不是群集名称：“c$(x)”"},
      {{"status", "--hosts", "a", "--cluster"}, "选项 --hosts 不能与 --cluster 同用"},
      {{"status", "--ssh"}, "选项 --ssh 只能与 --hosts 或 --cluster 同用"},
      {{"status", "--timeout", "5"}, "选项 --timeout 只能与 --hosts 或 --cluster 同用"},
      {{"status", "--cluster", "--timeout", "0"}, "选项 --timeout 的值不是1到86400之间的秒数：“0”"},
      {{"update", "A", "--hosts", "a"},
       "命令 update 只有与 --all 同用时才能与 --hosts 或 --cluster 同用"},
      {{"enable", "A", "--hosts", "a"}, "命令 enable 没有选项：--hosts"},
  };
  for (const Bad& c : bad) {
    const ParsedArguments got = ParseArguments(c.args);
    ASSERT_TRUE(got.error.has_value()) << Joined(c.args);
    EXPECT_EQ(*got.error, c.error) << Joined(c.args);
    EXPECT_EQ(got.invocation.json, c.json) << Joined(c.args);
  }
}

TEST(ArgumentsTest, UsageNamesEveryCommandAndOption) {
  const std::string usage = UsageText();
  for (const char* word : {"enable", "disable", "update", "status", "--all", "--gpu", "--partition",
                           "--json", "--ascii", "--help", "--version"}) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(usage.back(), '\n');
}

#ifdef _WIN32
// What a user types at a prompt or a task's arguments field, as Windows splits it.
std::vector<std::string> Split(const std::string& line) {
  int count = 0;
  const std::u16string wide = Utf8ToUtf16(line);
  wchar_t** argv = ::CommandLineToArgvW(reinterpret_cast<const wchar_t*>(wide.c_str()), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) {
    args.push_back(Utf16ToUtf8(reinterpret_cast<const char16_t*>(argv[i])));
  }
  ::LocalFree(argv);
  return args;
}

TEST(ArgumentsTest, CommandLinesAsWindowsSplitsThem) {
  struct LineCase {
    std::string line;
    Good expected;
  };
  const LineCase cases[] = {
      {R"(tessivar.exe enable "Win 11 Dev" --gpu 1)", {{}, Command::kEnable, "Win 11 Dev", "1"}},
      {R"("C:\Program Files\Tessivar\tessivar.exe" disable "QA\"s VM")",
       {{}, Command::kDisable, "QA\"s VM"}},
      {R"(tessivar.exe disable a"b c"d)", {{}, Command::kDisable, "ab cd"}},
      {R"(tessivar.exe disable "ends in\\")", {{}, Command::kDisable, "ends in\\"}},
      {std::string("tessivar.exe enable 测试虚拟机1 --gpu ") + kGpuPath,
       {{}, Command::kEnable, "测试虚拟机1", kGpuPath}},
      {std::string("tessivar.exe enable \"测试 虚拟机\" --gpu=\"") + kGpuPath + "\" --json",
       {{}, Command::kEnable, "测试 虚拟机", kGpuPath, {}, true}},
      {"tessivar.exe\tupdate  A   --partition 2", {{}, Command::kUpdate, "A", {}, 2}},
  };
  for (const LineCase& c : cases)
    ExpectInvocation(ParseArguments(Split(c.line)), c.expected, c.line);

  const ParsedArguments empty = ParseArguments(Split(R"(tessivar.exe disable "")"));
  ASSERT_TRUE(empty.error.has_value());
  EXPECT_EQ(*empty.error, "虚拟机名称为空");
}
#endif

}  // namespace
}  // namespace tessivar::cmd
