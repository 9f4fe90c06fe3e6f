// Tests of the line reader and the three menus through the console seam.
#include "cmd/menus.h"

#include <gtest/gtest.h>

#include "support/fake_console.h"

namespace tessivar::cmd {
namespace {

using testing::FakeConsole;

// The menu is compared byte for byte, so any change to its wording must be made here too.
constexpr char kOperateMenu[] =
    "[1] 启用GPU-PV显卡虚拟化\n"
    "[2] 禁用GPU-PV显卡虚拟化\n"
    "[3] 更新虚拟机中的GPU-PV显卡驱动程序\n"
    "[4] 检查所有虚拟机中的GPU-PV显卡驱动程序\n"
    "选择要启用还是禁用GPU-PV：";

// The chunk sizes range from one byte to more than the whole input. Each line keeps its own
// terminator, even "a\r\n". A final line without a newline comes back with ended set, and any
// later read gives an empty line that is also ended.
TEST(LineReaderTest, LinesOfAnyLengthAcrossChunks) {
  const std::string long_line = std::string(10000, '0') + "1\n";
  for (std::size_t chunk : {1u, 7u, 4096u, 100000u}) {
    FakeConsole console("a\r\n" + long_line + "\nlast", chunk);
    LineReader reader(console);
    EXPECT_EQ(reader.ReadLine().text, "a\r\n");
    EXPECT_EQ(reader.ReadLine().text, long_line);
    EXPECT_EQ(reader.ReadLine().text, "\n");
    LineReader::Line last = reader.ReadLine();
    EXPECT_EQ(last.text, "last");
    EXPECT_TRUE(last.ended);
    LineReader::Line after = reader.ReadLine();
    EXPECT_EQ(after.text, "");
    EXPECT_TRUE(after.ended);
  }
}

// The 10000-byte line arrives in reads of at most 4096 bytes, and one more read finds the end.
TEST(LineReaderTest, TakesAtMostItsBufferAtOnceAndStopsReadingAtTheEnd) {
  FakeConsole console(std::string(10000, 'x'));
  LineReader reader(console);
  LineReader::Line line = reader.ReadLine();
  EXPECT_EQ(line.text.size(), 10000u);
  EXPECT_TRUE(line.ended);
  const int reads = console.reads();
  EXPECT_EQ(reads, 4);  // 4096 + 4096 + 1808, then the read that finds the end
  (void)reader.ReadLine();
  // Once the end is seen, ReadLine returns at once without asking the console again.
  EXPECT_EQ(console.reads(), reads);  // an ended input is not read again
}

// A failing read is handled like the end of input: an empty line with ended set.
TEST(LineReaderTest, ReadFailureEndsTheLine) {
  FakeConsole console("");
  console.FailReads();
  LineReader reader(console);
  LineReader::Line line = reader.ReadLine();
  EXPECT_EQ(line.text, "");
  EXPECT_TRUE(line.ended);
}

TEST(SelectOperateTest, ValidAnswers) {
  // Accepted forms are surrounding blanks, including a multi-byte sequence before the digit,
  // leading zeros, a plus sign, CRLF, and a final answer without a newline.
  const char* answers[] = {"2\n", " 2 \n", "02\n", "+2\n", ("\xE3\x80\x80" "2\n"), "2\r\n", "2"};
  for (const char* answer : answers) {
    FakeConsole console(answer);
    LineReader reader(console);
    EXPECT_EQ(SelectOperate(console, reader), 2) << answer;
    EXPECT_EQ(console.output(), kOperateMenu);
  }
}

TEST(SelectOperateTest, InvalidAnswerShowsOneEmptyLineAndTheWholeMenuAgain) {
  // Rejected forms are empty, zero, negative and out-of-range numbers, decimals, two numbers, hex,
  // a multi-byte digit form, a value past 64 bits, letters and an embedded NUL. The NUL case is
  // built with length 3 so the NUL is kept.
  const std::string invalid[] = {"\n",   "0\n",   "-1\n",  "5\n",
                                 "1.0\n", "1 2\n", "0x1\n", "\xEF\xBC\x91\n",
                                 "10000000000000000000\n", "abc\n", std::string("\0" "1\n", 3)};
  for (const std::string& answer : invalid) {
    // The trailing "1\n" gives every rejected answer a valid follow-up, so the loop always ends
    // with 1.
    FakeConsole console(answer + "1\n");
    LineReader reader(console);
    EXPECT_EQ(SelectOperate(console, reader), 1) << answer;
    // A rejected answer prints exactly one newline before the menu is shown again.
    EXPECT_EQ(console.output(), std::string(kOperateMenu) + "\n" + kOperateMenu) << answer;
  }
}

TEST(SelectOperateTest, ThreeEntries) {
  // The named operations are returned as their own numbers.
  for (const int n : {kEnable, kDisable, kUpdate}) {
    FakeConsole console(std::to_string(n) + "\n");
    LineReader reader(console);
    EXPECT_EQ(SelectOperate(console, reader), n);
  }
}

TEST(SelectPartitionTest, NumberedEntriesAndTheirPrompt) {
  const std::vector<std::string> entries = {"D:\\a b.vhdx 分区3（127.0 GB）",
                                            "E:\\c.vhdx 分区2（1.5 GB）"};
  FakeConsole console("3\n2\n");
  LineReader reader(console);
  // 3 is out of range for two entries, so the menu repeats and 2 is returned as the 1-based
  // choice.
  EXPECT_EQ(SelectPartition(console, reader, entries), 2u);
  const std::string menu =
      "[1] D:\\a b.vhdx 分区3（127.0 GB）\n[2] E:\\c.vhdx 分区2（1.5 GB）\n"
      "选择要写入驱动程序的Windows分区：";
  EXPECT_EQ(console.output(), menu + "\n" + menu);
  FakeConsole ended("x");
  LineReader ended_reader(ended);
  // When input ends before a valid choice, the result is 0, so 0 stands for no choice.
  EXPECT_EQ(SelectPartition(ended, ended_reader, entries), 0u);
}

TEST(SelectOperateTest, GivesUpWhenInputEnds) {
  struct Case {
    std::string input;
    int menus_shown;
  } cases[] = {{"", 1}, {"x", 1}, {"5\n", 2}, {"\n\n\n", 4}};
  for (const Case& c : cases) {
    FakeConsole console(c.input);
    LineReader reader(console);
    EXPECT_EQ(SelectOperate(console, reader), std::nullopt);
    std::string expected;
    for (int i = 0; i < c.menus_shown; ++i) expected += std::string(kOperateMenu) + "\n";
    EXPECT_EQ(console.output(), expected) << c.input;
  }
}

TEST(SelectVmTest, ListsMachinesInOrderAndReturnsTheChosenRecord) {
  const std::vector<inventory::VmInfo> vms = {{"Win11", 3}, {"测试机", 2}, {"a'b", 3}};
  FakeConsole console("3\n");
  LineReader reader(console);
  // The result points into the caller's vector, and names are printed exactly as they are, quote
  // included.
  EXPECT_EQ(SelectVm(console, reader, vms), &vms[2]);
  EXPECT_EQ(console.output(), "[1] Win11\n[2] 测试机\n[3] a'b\n选择要操作GPU-PV的虚拟机：");
}

TEST(SelectVmTest, OutOfRangeRepeats) {
  const std::vector<inventory::VmInfo> vms = {{"A", 3}, {"B", 3}};
  FakeConsole console("3\n2\n");
  LineReader reader(console);
  EXPECT_EQ(SelectVm(console, reader, vms), &vms[1]);
  const std::string menu = "[1] A\n[2] B\n选择要操作GPU-PV的虚拟机：";
  EXPECT_EQ(console.output(), menu + "\n" + menu);
}

// With no machines there is nothing to show, so no menu is printed and no input is consumed.
TEST(SelectVmTest, EmptyListShowsNothingAndReadsNothing) {
  const std::vector<inventory::VmInfo> vms;
  FakeConsole console("1\n");
  LineReader reader(console);
  EXPECT_EQ(SelectVm(console, reader, vms), nullptr);
  EXPECT_EQ(console.output(), "");
  EXPECT_EQ(console.consumed(), 0u);
}

TEST(SelectPGpuTest, LabelsByLinkedAdapterNameOrInstancePath) {
  const std::vector<inventory::GpuInfo> adapters = {{"NVIDIA GeForce RTX 4070", "PCI\\X", ""},
                                                    {"", "PCI\\Y", ""}};
  // The label is the linked adapter's name when GpuInfo is set and the partition's own Name
  // otherwise. A linked adapter with an empty name gives an empty label, not the Name.
  std::vector<inventory::PGpuInfo> gpus(3);
  gpus[0].Name = "\\\\?\\PCI#X#{guid}\\GPUPARAV";
  gpus[0].GpuInfo = &adapters[0];
  gpus[1].Name = "\\\\?\\PCI#Z#{guid}\\GPUPARAV";
  gpus[2].Name = "\\\\?\\PCI#Y#{guid}\\GPUPARAV";
  gpus[2].GpuInfo = &adapters[1];
  FakeConsole console("2\n");
  LineReader reader(console);
  EXPECT_EQ(SelectPGpu(console, reader, gpus), &gpus[1]);
  EXPECT_EQ(console.output(),
            "[1] NVIDIA GeForce RTX 4070\n"
            "[2] \\\\?\\PCI#Z#{guid}\\GPUPARAV\n"
            "[3] \n"
            "选择要虚拟化的GPU-PV显卡：");
}

TEST(MenusTest, AnswersGivenInAdvanceAreTakenInOrder) {
  const std::vector<inventory::VmInfo> vms = {{"A", 3}, {"B", 3}};
  std::vector<inventory::PGpuInfo> gpus(2);
  gpus[0].Name = "g1";
  gpus[1].Name = "g2";
  // One 4096-byte read takes all three answers, so only the shared reader's buffer can hand the
  // rest to the later menus.
  FakeConsole console("1\n2\n1\n", 4096);
  LineReader reader(console);
  EXPECT_EQ(SelectOperate(console, reader), 1);
  EXPECT_EQ(SelectVm(console, reader, vms), &vms[1]);
  EXPECT_EQ(SelectPGpu(console, reader, gpus), &gpus[0]);
  EXPECT_EQ(console.reads(), 1);  // one read took all three answers
}

TEST(MenusTest, ThousandsOfZerosThenOne) {
  // 20000 zeros arrive in 512-byte chunks and are still read as 1, without overflowing.
  FakeConsole console(std::string(20000, '0') + "1\n", 512);
  LineReader reader(console);
  EXPECT_EQ(SelectOperate(console, reader), 1);
  EXPECT_EQ(console.output(), kOperateMenu);
}

}  // namespace
}  // namespace tessivar::cmd
