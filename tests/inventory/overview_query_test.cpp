// Tests of the machines' overview query's decoding: both shells' JSON, the wrapped arrays of
// Windows PowerShell 5.1, and answers that must not be read as "no adapter".
#include "inventory/overview_query.h"

#include <gtest/gtest.h>

namespace tessivar::inventory {
namespace {

TEST(DecodeMachinesTest, ListsInEveryFormTheShellsWrite) {
  const struct {
    const char* name;
    std::string json;
    std::vector<std::string> adapters;
    std::vector<std::string> drives;
    std::vector<std::string> pass_through;
  } cases[] = {
      {"null lists",
       R"({"Name": "a", "State": 3, "GpuPartitionAdapters": null, "HardDrives": null, "PassThroughDrives": null})",
       {},
       {},
       {}},
      {"one text each",
       R"({"Name":"a","State":3,"GpuPartitionAdapters":"\\\\?\\PCI#X","HardDrives":"Z:\\a.vhdx",)"
       R"("PassThroughDrives":"Z:\\a.vhdx"})",
       {"\\\\?\\PCI#X"},
       {"Z:\\a.vhdx"},
       {"Z:\\a.vhdx"}},
      {"arrays (7.6)",
       R"({"Name":"a","State":3,"GpuPartitionAdapters":["p","q"],"HardDrives":["d"],"PassThroughDrives":[]})",
       {"p", "q"},
       {"d"},
       {}},
      {"wrapped arrays (5.1)",
       "{\r\n    \"Name\":  \"a\",\r\n    \"State\":  3,\r\n    \"GpuPartitionAdapters\":  {\r\n"
       "        \"value\":  [\"p\", \"q\"],\r\n        \"Count\":  2\r\n    },\r\n"
       "    \"hardDrives\":  {\"value\": [\"d\", \"e\"], \"Count\": 2},\r\n"
       "    \"PassThroughDrives\":  \"e\"\r\n}\r\n",
       {"p", "q"},
       {"d", "e"},
       {"e"}},
      // A drive without a path is skipped; an adapter without an instance path stays an adapter.
      {"null elements",
       R"({"Name":"a","State":3,"GpuPartitionAdapters":[null,"p"],)"
       R"("HardDrives":{"value":["d",null],"Count":2},"PassThroughDrives":[null]})",
       {"", "p"},
       {"d"},
       {}},
  };
  for (const auto& c : cases) {
    const Result<std::vector<MachineRecord>> got = DecodeMachines(c.json);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    ASSERT_EQ(got->size(), 1u) << c.name;
    EXPECT_EQ(got->front().Vm, (VmInfo{"a", 3})) << c.name;
    EXPECT_EQ(got->front().GpuPartitionAdapters, c.adapters) << c.name;
    EXPECT_EQ(got->front().HardDrives, c.drives) << c.name;
    EXPECT_EQ(got->front().PassThroughDrives, c.pass_through) << c.name;
  }
}

TEST(DecodeMachinesTest, SeveralMachinesKeepTheirOrderNullElementsAndBlankAreNone) {
  const Result<std::vector<MachineRecord>> got = DecodeMachines(
      "\xEF\xBB\xBF[{\"Name\":\"b\",\"State\":2,\"GpuPartitionAdapters\":null,\"HardDrives\":null,"
      "\"PassThroughDrives\":null},"
      "null,{\"Name\":\"a\",\"State\":3,\"GpuPartitionAdapters\":\"p\",\"HardDrives\":null,"
      "\"PassThroughDrives\":null}]");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Vm, (VmInfo{"b", 2}));
  EXPECT_EQ((*got)[1].Vm, (VmInfo{"a", 3}));
  const Result<std::vector<MachineRecord>> none = DecodeMachines(" \r\n");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(DecodeMachinesTest, RefusesWhatItCannotTrust) {
  const char* bad[] = {
      R"({"Name":"a","State":3,"HardDrives":null,"PassThroughDrives":null})",  // adapters left out:
                                                                               // not "none"
      R"({"Name":"a","State":3,"GpuPartitionAdapters":null})",
      R"({"Name":"a","State":3,"GpuPartitionAdapters":null,"HardDrives":null})",  // no drive kinds
      R"({"Name":5,"State":3,"GpuPartitionAdapters":null,"HardDrives":null,"PassThroughDrives":null})",
      R"({"Name":"a","State":3.0,"GpuPartitionAdapters":null,"HardDrives":null,"PassThroughDrives":null})",
      R"({"Name":"a","State":"3","GpuPartitionAdapters":null,"HardDrives":null,"PassThroughDrives":null})",
      R"({"Name":"a","State":3,"GpuPartitionAdapters":[1],"HardDrives":null,"PassThroughDrives":null})",
      R"({"Name":"a","State":3,"GpuPartitionAdapters":{"Count":1},"HardDrives":null,"PassThroughDrives":null})",
      R"([{"Name":"a","State":3,"GpuPartitionAdapters":null,"HardDrives":null,"PassThroughDrives":null}, 7])",
      "WARNING: x\r\n{}",
  };
  for (const char* json : bad) {
    const Result<std::vector<MachineRecord>> got = DecodeMachines(json);
    ASSERT_FALSE(got.ok()) << json;
    EXPECT_EQ(got.error().message().rfind("json: ", 0), 0u) << got.error().message();
  }
}

}  // namespace
}  // namespace tessivar::inventory
