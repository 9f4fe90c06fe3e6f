// Tests of the partitionable GPU list parser, the linking and the query.
#include "inventory/pgpu_query.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "inventory/vm_gpu_query.h"
#include "support/fake_shell.h"
#include "support/test_paths.h"

namespace tessivar::inventory {
namespace {

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ReadFixture(const std::string& name) {
  std::ifstream in(testing::TestData("inventory/" + name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(in.good() || in.eof()) << name;
  return text.str();
}

std::vector<std::string> Names(const std::vector<PGpuInfo>& gpus) {
  std::vector<std::string> names;
  for (const PGpuInfo& g : gpus) names.push_back(g.Name);
  return names;
}

TEST(ParsePGpuListTest, RealTwoGpuOutput) {
  const std::vector<PGpuInfo> gpus = ParsePGpuList(ReadFixture("pgpu-two-gpus.txt"));
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].Name,
            "\\\\?\\PCI#VEN_10DE&DEV_2860&SUBSYS_252D1043&REV_A1#4&296b7397&0&0008#"
            "{064092b3-625e-43bf-9eb5-dc845897dd59}\\GPUPARAV");
  EXPECT_EQ(gpus[0].ValidPartitionCounts, "{32}");
  EXPECT_EQ(gpus[0].MaxPartitionEncode, "18446744073709551615");
  EXPECT_EQ(gpus[0].MinPartitionVRAM, "0");
  EXPECT_EQ(gpus[0].OptimalPartitionCompute, "1000000000");
  EXPECT_EQ(gpus[0].CimSession, "CimSession: .");
  EXPECT_EQ(gpus[0].ComputerName, "SINGL-LAPTOP");
  EXPECT_EQ(gpus[0].IsDeleted, "False");
  EXPECT_NE(gpus[1].Name.find("VEN_8086&DEV_A7A0"), std::string::npos);
  EXPECT_EQ(gpus[1].IsDeleted, "False");
  EXPECT_EQ(gpus[1].GpuInfo, nullptr);
}

TEST(ParsePGpuListTest, WrappedNameIsJoinedIntoOneRecord) {
  const std::vector<PGpuInfo> gpus = ParsePGpuList(ReadFixture("pgpu-wrapped-name.txt"));
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].Name,
            "\\\\?\\PCI#VEN_10DE&DEV_1C02&SUBSYS_11C210DE&REV_A1#4&275d7527&0&0010#"
            "{064092b3-625e-43bf-9eb5-dc845897dd59}\\GPUPARAV");
  EXPECT_EQ(gpus[0].ValidPartitionCounts, "{32}");
  EXPECT_EQ(gpus[0].ComputerName, "IOURIT-TEST2");
}

TEST(ParsePGpuListTest, LineRules) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names;
    std::string total_vram;  // of the first record
  };
  const Case cases[] = {
      {"LF ends", "Name : a\nTotalVRAM : 5\n", {"a"}, "5"},
      {"CR LF ends", "Name : a\r\nTotalVRAM : 5\r\n", {"a"}, "5"},
      {"padding before the colon", "Name       : \\\\?\\p\nTotalVRAM    :   7  ", {"\\\\?\\p"}, "7"},
      {"value keeps later colons", "Name : a\nTotalVRAM : x: y :z\n", {"a"}, "x: y :z"},
      {"keys before the first Name set nothing", "TotalVRAM : 9\nName : a\n", {"a"}, ""},
      {"key in other case is no Name line", "name : a\nNAME : b\nName : c\n", {"c"}, ""},
      {"lower-case field key sets nothing", "Name : a\ntotalvram : 5\n", {"a"}, ""},
      {"continuation joins with nothing between", "Name : a\nTotalVRAM : 12\n34\n", {"a"}, "1234"},
      {"blank line inside a continuation", "Name : a\nTotalVRAM : 12\n\n  \r\n34\n", {"a"},
       "1234"},
      {"empty Name line makes a record whose fields stay empty",
       "Name :\nTotalVRAM : 5\nName : b\nTotalVRAM : 6\n", {"", "b"}, ""},
      {"GpuInfo key sets nothing", "Name : a\nGpuInfo : x\nTotalVRAM : 1\n", {"a"}, "1"},
      {"unknown key ignored", "Name : a\nSupportsIncomingLiveMigration : False\n", {"a"}, ""},
      {"empty key ignored", "Name : a\n : 5\n", {"a"}, ""},
      {"later line replaces a field", "Name : a\nTotalVRAM : 1\nTotalVRAM : 2\n", {"a"}, "2"},
      {"empty output", "", {}, ""},
      {"no Name line", "TotalVRAM : 1\r\n\r\n", {}, ""},
      {"full-width blanks trimmed", "Name :\xE3\x80\x80" "a\xE3\x80\x80\nTotalVRAM : 3\n", {"a"},
       "3"},
      {"name wrapped over two lines", "Name : ab\ncd\nTotalVRAM : 3\n", {"abcd"}, "3"},
  };
  for (const Case& c : cases) {
    const std::vector<PGpuInfo> gpus = ParsePGpuList(c.text);
    EXPECT_EQ(Names(gpus), c.names) << c.what;
    if (!gpus.empty()) {
      EXPECT_EQ(gpus[0].TotalVRAM, c.total_vram) << c.what;
    }
  }
}

TEST(ParsePGpuListTest, EachBlockFillsItsOwnRecord) {
  const std::vector<PGpuInfo> gpus =
      ParsePGpuList("\r\nName : a\r\nMinPartitionVRAM : 1\r\n\r\nName : b\r\nMaxPartitionVRAM : 2\r\n");
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].MinPartitionVRAM, "1");
  EXPECT_EQ(gpus[0].MaxPartitionVRAM, "");
  EXPECT_EQ(gpus[1].MinPartitionVRAM, "");
  EXPECT_EQ(gpus[1].MaxPartitionVRAM, "2");
}

TEST(ParsePGpuListTest, EveryFieldHasItsKey) {
  const char* keys[] = {"ValidPartitionCounts", "PartitionCount", "TotalVRAM", "AvailableVRAM",
                        "MinPartitionVRAM", "MaxPartitionVRAM", "OptimalPartitionVRAM",
                        "TotalEncode", "AvailableEncode", "MinPartitionEncode",
                        "MaxPartitionEncode", "OptimalPartitionEncode", "TotalDecode",
                        "AvailableDecode", "MinPartitionDecode", "MaxPartitionDecode",
                        "OptimalPartitionDecode", "TotalCompute", "AvailableCompute",
                        "MinPartitionCompute", "MaxPartitionCompute", "OptimalPartitionCompute",
                        "CimSession", "ComputerName", "IsDeleted"};
  // The value of key i is "v<i>".
  auto value = [](int i) { return std::string(1, 'v').append(std::to_string(i)); };
  std::string text = "Name : n\n";
  for (int i = 0; i < 25; ++i) text.append(keys[i]).append(" : ").append(value(i)).append("\n");
  const std::vector<PGpuInfo> gpus = ParsePGpuList(text);
  ASSERT_EQ(gpus.size(), 1u);
  const PGpuInfo& g = gpus[0];
  const std::string* fields[] = {
      &g.ValidPartitionCounts, &g.PartitionCount, &g.TotalVRAM, &g.AvailableVRAM,
      &g.MinPartitionVRAM, &g.MaxPartitionVRAM, &g.OptimalPartitionVRAM, &g.TotalEncode,
      &g.AvailableEncode, &g.MinPartitionEncode, &g.MaxPartitionEncode, &g.OptimalPartitionEncode,
      &g.TotalDecode, &g.AvailableDecode, &g.MinPartitionDecode, &g.MaxPartitionDecode,
      &g.OptimalPartitionDecode, &g.TotalCompute, &g.AvailableCompute, &g.MinPartitionCompute,
      &g.MaxPartitionCompute, &g.OptimalPartitionCompute, &g.CimSession, &g.ComputerName,
      &g.IsDeleted};
  for (int i = 0; i < 25; ++i) EXPECT_EQ(*fields[i], value(i)) << keys[i];
}

TEST(LinkPGpusTest, MatchesDeviceIdWhateverTheCase) {
  const std::vector<GpuInfo> adapters = {{"Other", "PCI\\VEN_1111&DEV_2222\\1", ""},
                                         {"Card", "PCI\\VEN_AB12&DEV_34CD\\5&1", ""}};
  std::vector<PGpuInfo> gpus(2);
  gpus[0].Name = "\\\\?\\pci#VEN_ab12&dev_34CD#5&1#{guid}\\GPUPARAV";
  gpus[1].Name = "\\\\?\\PCI#VEN_9999#x";
  LinkPGpus(gpus, adapters, &AsciiLower);
  EXPECT_EQ(gpus[0].GpuInfo, &adapters[1]);
  EXPECT_EQ(gpus[1].GpuInfo, nullptr);
}

TEST(LinkPGpusTest, LastMatchingAdapterWinsAndEmptyIdsTakeNoPart) {
  const std::vector<GpuInfo> adapters = {{"Short", "PCI\\VEN_10DE", ""},
                                         {"Full", "PCI\\VEN_10DE&DEV_2860", ""},
                                         {"NoId", "", ""}};
  std::vector<PGpuInfo> gpus(2);
  gpus[0].Name = "\\\\?\\PCI#VEN_10DE&DEV_2860&SUBSYS#4";
  gpus[1].Name = "\\\\?\\PCI#VEN_8086";
  LinkPGpus(gpus, adapters, &AsciiLower);
  EXPECT_EQ(gpus[0].GpuInfo, &adapters[1]);
  EXPECT_EQ(gpus[1].GpuInfo, nullptr);
}

TEST(GetVMHostPGpuTest, RunsBothQueriesAndLinks) {
  testing::FakeShell shell;
  shell.Answer("\r\nName : \\\\?\\PCI#VEN_10DE&DEV_2860#4&1#{g}\\GPUPARAV\r\nTotalVRAM : 1\r\n");
  shell.Answer("{\"Name\": \"RTX\", \"PNPDeviceID\": \"PCI\\\\VEN_10DE&DEV_2860\\\\4&1\", "
               "\"InstalledDisplayDrivers\": \"C:\\\\a.dll\"}");
  const PGpuList list = GetVMHostPGpu(shell, &AsciiLower);
  ASSERT_FALSE(list.error.has_value());
  ASSERT_EQ(list.items.size(), 1u);
  ASSERT_NE(list.items[0].GpuInfo, nullptr);
  EXPECT_EQ(list.items[0].GpuInfo->Name, "RTX");
  EXPECT_EQ(list.items[0].GpuInfo, &list.adapters[0]);
  ASSERT_EQ(shell.calls().size(), 2u);
  EXPECT_EQ(shell.calls()[0].command, "Get-VMHostPartitionableGpu");
  EXPECT_EQ(shell.calls()[0].width, 0);
  EXPECT_EQ(shell.calls()[1].command, kGpuListCommand);
  EXPECT_EQ(shell.calls()[1].width, 0);
}

TEST(GetVMHostPGpuTest, LinksSurviveMovingTheList) {
  testing::FakeShell shell;
  shell.Answer("Name : PCI#A#1\r\n");
  shell.Answer("{\"Name\": \"A\", \"PNPDeviceID\": \"PCI\\\\A\\\\1\"}");
  PGpuList list = GetVMHostPGpu(shell, &AsciiLower);
  const PGpuList moved = std::move(list);
  ASSERT_EQ(moved.items.size(), 1u);
  EXPECT_EQ(moved.items[0].GpuInfo, &moved.adapters[0]);
}

TEST(GetVMHostPGpuTest, AdapterQueryRunsAlsoWithoutGpus) {
  testing::FakeShell shell;
  shell.Answer("\r\n\r\n");
  shell.Answer("[]");
  const PGpuList list = GetVMHostPGpu(shell, &AsciiLower);
  EXPECT_FALSE(list.error.has_value());
  EXPECT_TRUE(list.items.empty());
  EXPECT_EQ(shell.calls().size(), 2u);
}

TEST(GetVMHostPGpuTest, GpuQueryFailureSkipsTheAdapterQuery) {
  testing::FakeShell shell;
  shell.Fail("Get-VMHostPartitionableGpu : not found\r\n", 1);
  const PGpuList list = GetVMHostPGpu(shell, &AsciiLower);
  ASSERT_TRUE(list.error.has_value());
  EXPECT_EQ(list.error->message(), "exit status 1");
  EXPECT_TRUE(list.items.empty());
  EXPECT_EQ(shell.calls().size(), 1u);
}

TEST(GetVMHostPGpuTest, AdapterQueryFailureLeavesGpusUnlinked) {
  testing::FakeShell shell;
  shell.Answer("Name : PCI#A#1\r\n");
  shell.Fail("", 255);
  const PGpuList list = GetVMHostPGpu(shell, &AsciiLower);
  ASSERT_TRUE(list.error.has_value());
  EXPECT_EQ(list.error->message(), "exit status 255");
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].GpuInfo, nullptr);
}

// The machine's adapters decide the GPU: the only one, when the host lists it; update --all takes
// the first adapter's even among several.
TEST(GpuOfAdaptersTest, TheOnlyListedAdapterDecides) {
  PGpuList gpus;
  gpus.items = ParsePGpuList("Name : \\\\?\\PCI#VEN_1#1\r\n\r\nName : \\\\?\\PCI#VEN_2#2\r\n");
  ASSERT_EQ(gpus.items.size(), 2u);
  const PGpuInfo* one = &gpus.items[0];
  const PGpuInfo* two = &gpus.items[1];
  const struct {
    const char* what;
    std::vector<std::string> adapters;
    std::size_t count;
    const PGpuInfo* first;
    const PGpuInfo* only;
  } cases[] = {
      {"no adapter", {}, 0, nullptr, nullptr},
      {"one listed", {"\\\\?\\PCI#VEN_2#2"}, 1, two, two},
      {"one listed, other letter case", {"\\\\?\\pci#ven_2#2"}, 1, two, two},
      {"one the host does not list", {"\\\\?\\PCI#VEN_3#3"}, 1, nullptr, nullptr},
      {"a part of a listed path is no match", {"PCI#VEN_1#1"}, 1, nullptr, nullptr},
      {"two of the same GPU", {"\\\\?\\PCI#VEN_1#1", "\\\\?\\PCI#VEN_1#1"}, 2, one, nullptr},
      {"two GPUs", {"\\\\?\\PCI#VEN_2#2", "\\\\?\\PCI#VEN_1#1"}, 2, two, nullptr},
      {"the first unlisted", {"\\\\?\\PCI#VEN_3#3", "\\\\?\\PCI#VEN_1#1"}, 2, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const AdapterGpu behind = GpuOfAdapters(gpus, c.adapters);
    EXPECT_EQ(behind.adapters, c.count) << c.what;
    EXPECT_EQ(behind.first, c.first) << c.what;
    EXPECT_EQ(behind.Only(), c.only) << c.what;
    EXPECT_EQ(behind.first_path, c.adapters.empty() ? "" : c.adapters[0]) << c.what;
  }
  // A host without partitionable GPUs lists none of them.
  EXPECT_EQ(GpuOfAdapters(PGpuList{}, {"\\\\?\\PCI#VEN_1#1"}).Only(), nullptr);
}

}  // namespace
}  // namespace tessivar::inventory
