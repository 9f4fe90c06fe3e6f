// Tests of the disk commands and of the decoding of their answers as Windows PowerShell 5.1
// prints them.
#include "inventory/disk_query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessivar::inventory {
namespace {

TEST(DiskCommandsTest, EveryValueIsOneLiteral) {
  struct Case {
    std::string built, expected;
  } cases[] = {
      {DiskDriveCommand("Win11"),
       "Get-VM -Name 'Win11' | Get-VMHardDiskDrive | Select-Object -Property "
       "Path,DiskNumber,ControllerType,ControllerNumber,ControllerLocation | ConvertTo-Json"},
      {DiskDriveCommand("a'b [x]"),
       "Get-VM -Name 'a''b [[]x[]]' | Get-VMHardDiskDrive | Select-Object -Property "
       "Path,DiskNumber,ControllerType,ControllerNumber,ControllerLocation | ConvertTo-Json"},
      {VirtualDiskCommand("--%"),
       "Get-VM -Name '[-]-%' | Select-Object -Property VMId | Get-VHD | Select-Object -Property "
       "Path,VhdType,ParentPath,Attached,DiskNumber | ConvertTo-Json"},
      {MountVhdCommand("D:\\虚拟机\\it's [1] disk.vhdx"),
       "Mount-VHD -Path 'D:\\虚拟机\\it''s [1] disk.vhdx' -NoDriveLetter -PassThru | Get-Disk | "
       "Select-Object -Property Number,IsOffline,"
       "@{Name='OfflineReason';Expression={$_.CimInstanceProperties['OfflineReason'].Value}},"
       "IsReadOnly,"
       "@{Name='PartitionStyle';Expression={$_.CimInstanceProperties['PartitionStyle'].Value}},"
       "NumberOfPartitions | ConvertTo-Json"},
      {MountVhdCommand("--%"),
       "Mount-VHD -Path:'--%' -NoDriveLetter -PassThru | Get-Disk | "
       "Select-Object -Property Number,IsOffline,"
       "@{Name='OfflineReason';Expression={$_.CimInstanceProperties['OfflineReason'].Value}},"
       "IsReadOnly,"
       "@{Name='PartitionStyle';Expression={$_.CimInstanceProperties['PartitionStyle'].Value}},"
       "NumberOfPartitions | ConvertTo-Json"},
      {DiskCommand(9),
       "Get-Disk -Number 9 | "
       "Select-Object -Property Number,IsOffline,"
       "@{Name='OfflineReason';Expression={$_.CimInstanceProperties['OfflineReason'].Value}},"
       "IsReadOnly,"
       "@{Name='PartitionStyle';Expression={$_.CimInstanceProperties['PartitionStyle'].Value}},"
       "NumberOfPartitions | ConvertTo-Json"},
      {SetDiskOnlineCommand(7), "Set-Disk -Number 7 -IsOffline $false"},
      {SetDiskOfflineCommand(7), "Set-Disk -Number 7 -IsOffline $true"},
      {SetDiskWritableCommand(12), "Set-Disk -Number 12 -IsReadOnly $false"},
      {PartitionCommand(3),
       "Get-Partition -DiskNumber 3 | Select-Object -Property "
       "PartitionNumber,Type,GptType,"
       "@{Name='MbrType';Expression={$_.CimInstanceProperties['MbrType'].Value}},"
       "Size,AccessPaths | ConvertTo-Json"},
      {AddAccessPathCommand(3, 4, "C:\\Users\\管理员\\AppData\\Local\\Temp\\tessivar-8-1"),
       "Add-PartitionAccessPath -DiskNumber 3 -PartitionNumber 4 -AccessPath "
       "'C:\\Users\\管理员\\AppData\\Local\\Temp\\tessivar-8-1'"},
      {RemoveAccessPathCommand(3, 4, "C:\\T\\o\xE2\x80\x99k"),
       "Remove-PartitionAccessPath -DiskNumber 3 -PartitionNumber 4 -AccessPath "
       "'C:\\T\\o\xE2\x80\x99\xE2\x80\x99k'"},
      {DismountVhdCommand("E:\\vm $env:x `n.vhdx"), "Dismount-VHD -Path 'E:\\vm $env:x `n.vhdx'"},
      {DismountVhdCommand("--%"), "Dismount-VHD -Path:'--%'"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.expected);
}

// Windows PowerShell 5.1's layout: CR LF, four blanks of indentation, two after the colon.
constexpr char kTwoDrives[] =
    "[\r\n    {\r\n        \"Path\":  \"D:\\\\VMs\\\\Win 11\\\\Win11_0A1B.avhdx\",\r\n"
    "        \"DiskNumber\":  null,\r\n        \"ControllerType\":  1,\r\n"
    "        \"ControllerNumber\":  0,\r\n        \"ControllerLocation\":  0\r\n    },\r\n"
    "    {\r\n        \"Path\":  \"Disk 2 2.00 GB Bus 0 Lun 0 Target 0\",\r\n"
    "        \"DiskNumber\":  2,\r\n        \"ControllerType\":  1,\r\n"
    "        \"ControllerNumber\":  0,\r\n        \"ControllerLocation\":  1\r\n    }\r\n]\r\n";

TEST(DecodeDiskDrivesTest, FilesAndPassThroughDisks) {
  Result<std::vector<DiskDrive>> drives = DecodeDiskDrives(kTwoDrives);
  ASSERT_TRUE(drives.ok()) << drives.error().message();
  ASSERT_EQ(drives->size(), 2u);
  EXPECT_EQ((*drives)[0].Path, "D:\\VMs\\Win 11\\Win11_0A1B.avhdx");
  EXPECT_FALSE((*drives)[0].IsPassThrough());
  EXPECT_EQ((*drives)[1].DiskNumber, 2);
  EXPECT_TRUE((*drives)[1].IsPassThrough());

  struct Case {
    std::string output;
    std::size_t count;
    bool first_pass_through;
  } cases[] = {
      {"\xEF\xBB\xBF{\"Path\": \"C:\\\\a.vhdx\", \"DiskNumber\": null}\r\n", 1, false},
      {"{\"path\": \"C:\\\\a.vhdx\", \"diskNumber\": null}", 1, false},
      {"{\"Path\": null, \"DiskNumber\": 4}", 1, true},
      {"{\"Path\": \"\", \"DiskNumber\": null}", 1, true},
      {"", 0, false},
      {"\r\n\r\n", 0, false},
      {"[null, {\"Path\": \"x.vhd\"}]", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Result<std::vector<DiskDrive>> got = DecodeDiskDrives(c.output);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(got->front().IsPassThrough(), c.first_pass_through);
    }
  }
}

TEST(DecodeVirtualDisksTest, TheLeafOfAChainAndItsState) {
  const std::string output =
      "{\r\n    \"Path\":  \"D:\\\\VMs\\\\w_1.avhdx\",\r\n    \"VhdType\":  4,\r\n"
      "    \"ParentPath\":  \"D:\\\\VMs\\\\w.vhdx\",\r\n    \"Attached\":  true,\r\n"
      "    \"DiskNumber\":  5\r\n}\r\n";
  Result<std::vector<VirtualDisk>> disks = DecodeVirtualDisks(output);
  ASSERT_TRUE(disks.ok()) << disks.error().message();
  ASSERT_EQ(disks->size(), 1u);
  const VirtualDisk& d = disks->front();
  EXPECT_EQ(d.Path, "D:\\VMs\\w_1.avhdx");
  EXPECT_EQ(d.VhdType, kVhdDifferencing);
  EXPECT_EQ(d.ParentPath, "D:\\VMs\\w.vhdx");
  EXPECT_TRUE(d.Attached);
  EXPECT_EQ(d.DiskNumber, 5);

  Result<std::vector<VirtualDisk>> plain = DecodeVirtualDisks(
      "[{\"Path\": \"a.vhdx\", \"VhdType\": 3, \"ParentPath\": \"\", \"Attached\": false, "
      "\"DiskNumber\": null}, {\"Path\": \"b.vhd\", \"VhdType\": 2, \"ParentPath\": null, "
      "\"Attached\": false}]");
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ((*plain)[0].ParentPath, "");
  EXPECT_FALSE((*plain)[1].DiskNumber.has_value());
}

TEST(DecodeMountedDiskTest, OneDiskExactly) {
  Result<MountedDisk> disk = DecodeMountedDisk(
      "{\r\n    \"Number\":  6,\r\n    \"IsOffline\":  true,\r\n    \"IsReadOnly\":  false,\r\n"
      "    \"PartitionStyle\":  2\r\n}\r\n");
  ASSERT_TRUE(disk.ok()) << disk.error().message();
  EXPECT_EQ(disk->Number, 6);
  EXPECT_TRUE(disk->IsOffline);
  EXPECT_FALSE(disk->IsReadOnly);
  for (const char* bad : {"", "[]", "[{\"Number\": 1}, {\"Number\": 2}]", "{\"Number\": null}"}) {
    EXPECT_FALSE(DecodeMountedDisk(bad).ok()) << bad;
  }
}

// The enums are read as numbers only: a text (the Storage module's type data, in the host's
// language) or any other value is unreadable, kept as shown, and an offline disk with such a
// reason is one that may collide. Blank: no partitions, or no partition table at all.
TEST(DecodeMountedDiskTest, EnumsAreNumbersOrUnreadableAndBlankDisks) {
  struct Case {
    std::string json;
    std::optional<std::int64_t> style, reason;
    std::string reason_shown;
    bool collides, unknown_reason, unknown_style, blank;
  } cases[] = {
      {R"({"Number": 1, "IsOffline": true, "OfflineReason": 4, "PartitionStyle": 1,
          "NumberOfPartitions": 1})", 1, 4, "4", true, false, false, false},
      {R"({"Number": 1, "IsOffline": true, "OfflineReason": 1, "PartitionStyle": 2,
          "NumberOfPartitions": 0})", 2, 1, "1", false, false, false, true},
      {R"({"Number": 1, "IsOffline": false, "OfflineReason": null, "PartitionStyle": 0,
          "NumberOfPartitions": 0})", 0, std::nullopt, "null", false, false, false, true},
      // Texts are not read, in English no more than in Chinese.
      {R"({"Number": 1, "IsOffline": true, "OfflineReason": "Collision", "PartitionStyle": "GPT",
          "NumberOfPartitions": 3})", std::nullopt, std::nullopt, "Collision", false, true, true,
       false},
      {R"({"Number": 1, "IsOffline": true, "OfflineReason": "签名冲突", "PartitionStyle": 2,
          "NumberOfPartitions": 3})", 2, std::nullopt, "签名冲突", false, true, false, false},
      // Offline without a reason, or with one that no reference lists.
      {R"({"Number": 1, "IsOffline": true, "PartitionStyle": 2})", 2, std::nullopt, "null", false,
       true, false, false},
      {R"({"Number": 1, "IsOffline": true, "OfflineReason": 9, "PartitionStyle": 2})", 2, 9, "9",
       false, true, false, false},
      {R"({"Number": 1, "IsOffline": true, "OfflineReason": 4.0, "PartitionStyle": 7})",
       7, std::nullopt, "4.0", false, true, true, false},
      // A collision reported for a disk that is online is no reason to refuse.
      {R"({"Number": 1, "IsOffline": false, "OfflineReason": 4, "PartitionStyle": 2})", 2, 4, "4",
       false, false, false, false},
  };
  for (const Case& c : cases) {
    Result<MountedDisk> disk = DecodeMountedDisk(c.json);
    ASSERT_TRUE(disk.ok()) << c.json << disk.error().message();
    EXPECT_EQ(disk->PartitionStyle, c.style) << c.json;
    EXPECT_EQ(disk->OfflineReason, c.reason) << c.json;
    EXPECT_EQ(disk->OfflineReasonShown, c.reason_shown) << c.json;
    EXPECT_EQ(disk->Collides(), c.collides) << c.json;
    EXPECT_EQ(disk->OfflineForAnUnknownReason(), c.unknown_reason) << c.json;
    EXPECT_EQ(disk->StyleUnknown(), c.unknown_style) << c.json;
    EXPECT_EQ(disk->IsBlank(), c.blank) << c.json;
  }
  EXPECT_FALSE(DecodeMountedDisk(R"({"Number": 1, "NumberOfPartitions": "3"})").ok());
}

TEST(DecodePartitionsTest, GptAndMbrLayouts) {
  const std::string gpt =
      "[\r\n    {\r\n        \"PartitionNumber\":  1,\r\n        \"Type\":  \"System\",\r\n"
      "        \"GptType\":  \"{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}\",\r\n"
      "        \"MbrType\":  null,\r\n        \"Size\":  104857600,\r\n"
      "        \"AccessPaths\":  [\r\n                            "
      "\"\\\\\\\\?\\\\Volume{1b0d6b5e-0000-0000-0000-100000000000}\\\\\"\r\n"
      "                        ]\r\n    },\r\n"
      "    {\r\n        \"PartitionNumber\":  3,\r\n        \"Type\":  \"Basic\",\r\n"
      "        \"GptType\":  \"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}\",\r\n"
      "        \"MbrType\":  null,\r\n        \"Size\":  18446744073709551615,\r\n"
      "        \"AccessPaths\":  null\r\n    },\r\n"
      "    {\r\n        \"PartitionNumber\":  4,\r\n        \"GptType\":  "
      "\"{0fc63daf-8483-4772-8e79-3d69d8477de4}\",\r\n        \"Size\":  0,\r\n"
      "        \"AccessPaths\":  [\"C:\\\\mnt\\\\\", null, \"E:\\\\\"]\r\n    }\r\n]\r\n";
  Result<std::vector<Partition>> parts = DecodePartitions(gpt);
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ(KindOf((*parts)[0]), PartitionKind::kOther);
  EXPECT_EQ((*parts)[0].AccessPaths,
            std::vector<std::string>{"\\\\?\\Volume{1b0d6b5e-0000-0000-0000-100000000000}\\"});
  EXPECT_EQ(KindOf((*parts)[1]), PartitionKind::kData);
  EXPECT_EQ((*parts)[1].PartitionNumber, 3);
  EXPECT_EQ((*parts)[1].Size, 18446744073709551615u);
  EXPECT_TRUE((*parts)[1].AccessPaths.empty());
  EXPECT_EQ(KindOf((*parts)[2]), PartitionKind::kLinux);
  EXPECT_EQ((*parts)[2].AccessPaths, (std::vector<std::string>{"C:\\mnt\\", "E:\\"}));

  struct Case {
    std::string json;
    PartitionKind kind;
  } mbr[] = {
      {"{\"PartitionNumber\": 1, \"GptType\": null, \"MbrType\": 7, \"Size\": 1}",
       PartitionKind::kData},
      {"{\"PartitionNumber\": 1, \"MbrType\": 12}", PartitionKind::kData},
      {"{\"PartitionNumber\": 1, \"MbrType\": 131}", PartitionKind::kLinux},
      {"{\"PartitionNumber\": 1, \"MbrType\": 142}", PartitionKind::kLinux},  // LVM
      {"{\"PartitionNumber\": 1, \"MbrType\": 130}", PartitionKind::kLinux},  // swap
      {"{\"PartitionNumber\": 1, \"MbrType\": 253}", PartitionKind::kLinux},  // RAID
      {"{\"PartitionNumber\": 1, \"MbrType\": 5}", PartitionKind::kOther},    // extended
      {"{\"PartitionNumber\": 1, \"MbrType\": 238}", PartitionKind::kOther},  // GPT guard
      {"{\"PartitionNumber\": 1, \"GptType\": \"{E6D6D379-F507-44C2-A23C-238F2A3DF928}\"}",
       PartitionKind::kLinux},  // LVM, upper case as Windows prints it
      {"{\"PartitionNumber\": 1, \"GptType\": \"{0657fd6d-a4ab-43c4-84e5-0933c84b4f4f}\"}",
       PartitionKind::kLinux},  // swap
      {"{\"PartitionNumber\": 1, \"GptType\": \"{4f68bce3-e8cd-4db1-96e7-fbcaf984b709}\"}",
       PartitionKind::kLinux},  // x86-64 root
      {"{\"PartitionNumber\": 1, \"GptType\": \"{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}\"}",
       PartitionKind::kOther},  // EFI system
      {"{\"PartitionNumber\": 1, \"GptType\": \"{0657fd6d-a4ab-43c4-84e5-0933c84b4f4e}\"}",
       PartitionKind::kOther},  // one digit off
      // An MBR type on a GPT partition is not looked at.
      {"{\"PartitionNumber\": 1, \"GptType\": \"{e3c9e316-0b5c-4db8-817d-f92df00215ae}\", "
       "\"MbrType\": 131}",
       PartitionKind::kOther},
      {"{\"PartitionNumber\": 1, \"MbrType\": 39}", PartitionKind::kOther},
      {"{\"PartitionNumber\": 1, \"GptType\": \"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7\"}",
       PartitionKind::kData},
      {"{\"PartitionNumber\": 1, \"GptType\": \"{de94bba4-06d1-4d40-a16a-bfd50179d6ac}\"}",
       PartitionKind::kOther},
      {"{\"PartitionNumber\": 1, \"AccessPaths\": \"D:\\\\\"}", PartitionKind::kOther},
  };
  for (const Case& c : mbr) {
    Result<std::vector<Partition>> one = DecodePartitions(c.json);
    ASSERT_TRUE(one.ok()) << c.json << ": " << one.error().message();
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(KindOf(one->front()), c.kind) << c.json;
  }
}

// MbrType is read as MSFT_Partition's number: a text (type data in the host's language) or a
// fraction is kept as shown and leaves an MBR partition's type unknown, never "not Windows".
TEST(DecodePartitionsTest, AnMbrTypeThatIsNoNumberIsUnknown) {
  const struct {
    std::string json;
    bool unknown;
    std::string shown;
  } cases[] = {
      {R"({"PartitionNumber": 1, "MbrType": 7})", false, "7"},
      {R"({"PartitionNumber": 1, "MbrType": "IFS"})", true, "IFS"},
      {R"({"PartitionNumber": 1, "MbrType": "可安装文件系统"})", true, "可安装文件系统"},
      {R"({"PartitionNumber": 1, "MbrType": 7.0})", true, "7.0"},
      {R"({"PartitionNumber": 1, "MbrType": null})", true, "null"},
      {R"({"PartitionNumber": 1, "MbrType": [7]})", true, "array"},
      // On GPT the MBR type is not looked at.
      {R"({"PartitionNumber": 1, "GptType": "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}"})", false,
       "null"},
  };
  for (const auto& c : cases) {
    Result<std::vector<Partition>> one = DecodePartitions(c.json);
    ASSERT_TRUE(one.ok()) << c.json << ": " << one.error().message();
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().TypeUnknown(), c.unknown) << c.json;
    EXPECT_EQ(one->front().MbrTypeShown, c.shown) << c.json;
  }
}

// Only whether a decoder succeeded, and its error.
template <auto Decode>
Status Outcome(std::string_view output) {
  auto decoded = Decode(output);
  if (!decoded.ok()) return decoded.error();
  return Ok();
}

TEST(DecodeDiskAnswersTest, FaultsFailTheWholeAnswerWithTheFirstOne) {
  struct Case {
    const char* what;
    Status (*decode)(std::string_view);
    std::string output;
    std::string message;
  } cases[] = {
      {"an error record before the JSON",
       &Outcome<DecodeDiskDrives>,
       "Get-VMHardDiskDrive : Hyper-V was unable to find a virtual machine\r\n{}",
       "json: syntax error at byte offset 0: "},
      {"a path that is a number",
       &Outcome<DecodeDiskDrives>,
       "[{\"Path\": \"a\"}, {\"Path\": 3, \"DiskNumber\": \"x\"}]",
       "json: cannot decode number 3 into field DiskDrive.Path of type string"},
      {"a disk number that is not whole",
       &Outcome<DecodeDiskDrives>,
       "{\"DiskNumber\": 2.0}", "json: cannot decode number 2.0 into field DiskDrive.DiskNumber"},
      {"Attached missing",
       &Outcome<DecodeVirtualDisks>,
       "{\"Path\": \"a.vhdx\", \"Attached\": null}",
       "json: missing field VirtualDisk.Attached"},
      {"Attached as text",
       &Outcome<DecodeVirtualDisks>,
       "{\"Path\": \"a.vhdx\", \"Attached\": \"True\"}",
       "json: cannot decode string into field VirtualDisk.Attached of type bool"},
      {"an element that is no object",
       &Outcome<DecodePartitions>,
       "[{\"PartitionNumber\": 1}, 2]", "json: cannot decode number 2 into value of type Partition"},
      {"a negative size",
       &Outcome<DecodePartitions>,
       "{\"PartitionNumber\": 1, \"Size\": -1}", "json: cannot decode number -1 into field Partition.Size"},
      {"an access path that is a number",
       &Outcome<DecodePartitions>,
       "{\"PartitionNumber\": 1, \"AccessPaths\": [\"a\", 1]}",
       "json: cannot decode number 1 into field Partition.AccessPaths of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status decoded = c.decode(c.output);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message().rfind(c.message, 0), 0u) << decoded.error().message();
  }
}


// The session's texts: each file's mount and reads, and commands each followed by `$?`.
TEST(SessionTextsTest, OneTextForSeveralDisks) {
  EXPECT_EQ(OpenDisksCommand({"D:\\a'b.vhdx", "D:\\c.vhdx"}, true),
            "$ErrorActionPreference = 'Stop'; $d = Mount-VHD -Path 'D:\\a''b.vhdx' -ReadOnly "
            "-NoDriveLetter -PassThru | Get-Disk; $d | Select-Object -Property Number,IsOffline,"
            "@{Name='OfflineReason';Expression={$_.CimInstanceProperties['OfflineReason'].Value}},"
            "IsReadOnly,"
            "@{Name='PartitionStyle';Expression={$_.CimInstanceProperties['PartitionStyle'].Value}},"
            "NumberOfPartitions | ConvertTo-Json -Compress; Get-Partition -DiskNumber $d.Number | "
            "Select-Object -Property DiskNumber,PartitionNumber,Type,GptType,"
            "@{Name='MbrType';Expression={$_.CimInstanceProperties['MbrType'].Value}},Size,"
            "AccessPaths | ConvertTo-Json -Compress; $d = Mount-VHD -Path 'D:\\c.vhdx' -ReadOnly "
            "-NoDriveLetter -PassThru | Get-Disk; $d | Select-Object -Property Number,IsOffline,"
            "@{Name='OfflineReason';Expression={$_.CimInstanceProperties['OfflineReason'].Value}},"
            "IsReadOnly,"
            "@{Name='PartitionStyle';Expression={$_.CimInstanceProperties['PartitionStyle'].Value}},"
            "NumberOfPartitions | ConvertTo-Json -Compress; Get-Partition -DiskNumber $d.Number | "
            "Select-Object -Property DiskNumber,PartitionNumber,Type,GptType,"
            "@{Name='MbrType';Expression={$_.CimInstanceProperties['MbrType'].Value}},Size,"
            "AccessPaths | ConvertTo-Json -Compress");
  EXPECT_EQ(BatchCommand({"Dismount-VHD -Path 'a'", "Dismount-VHD -Path 'b'"}),
            "Dismount-VHD -Path 'a'; $?; Dismount-VHD -Path 'b'; $?");
}

// The answers among the shell's own words, which may repeat the text (never a double quote).
TEST(SessionTextsTest, AnswersAreToldFromTheShellsWords) {
  const std::string open =
      "Get-Partition : No MSFT_Partition objects found\r\n"
      "+ $ErrorActionPreference = 'Stop'; $d = Mount-VHD -Path 'D:\\{Number}.vhdx'\r\n"
      "{\"Number\":3,\"IsOffline\":false,\"OfflineReason\":null,\"IsReadOnly\":true,"
      "\"PartitionStyle\":2,\"NumberOfPartitions\":2}\r\n"
      "[{\"DiskNumber\":3,\"PartitionNumber\":1,\"GptType\":\"{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}\"},"
      "{\"DiskNumber\":3,\"PartitionNumber\":2,\"Size\":5}]\r\n"
      "{\"Number\":4,\"IsOffline\":true,\"OfflineReason\":4,\"PartitionStyle\":1}\r\n";
  const Result<std::vector<OpenedDisk>> disks = DecodeOpenedDisks(open);
  ASSERT_TRUE(disks.ok()) << disks.error().message();
  ASSERT_EQ(disks->size(), 2u);
  EXPECT_EQ((*disks)[0].disk.Number, 3);
  ASSERT_TRUE((*disks)[0].partitions);
  const Result<std::vector<Partition>> parts = DecodePartitions(*(*disks)[0].partitions);
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[1].Size, 5u);
  EXPECT_TRUE((*disks)[1].disk.Collides());
  EXPECT_FALSE((*disks)[1].partitions);
  EXPECT_EQ(WithoutAnswerLines(open),
            "Get-Partition : No MSFT_Partition objects found\n"
            "+ $ErrorActionPreference = 'Stop'; $d = Mount-VHD -Path 'D:\\{Number}.vhdx'\n");
  // Partitions of another disk than the one before them are no answer to trust.
  EXPECT_FALSE(DecodeOpenedDisks("{\"Number\":3}\n{\"DiskNumber\":4,\"PartitionNumber\":1}\n").ok());
  EXPECT_FALSE(DecodeOpenedDisks("{\"DiskNumber\":4,\"PartitionNumber\":1}\n").ok());
  EXPECT_TRUE(DecodeOpenedDisks("Mount-VHD : failed\r\n")->empty());

  EXPECT_EQ(DecodeBatch("True\r\nDismount-VHD : no\r\nFalse\r\n", 2), (std::vector<bool>{true, false}));
  EXPECT_EQ(DecodeBatch("True\r\n", 2), std::nullopt);
  EXPECT_EQ(DecodeBatch("", 1), std::nullopt);
  EXPECT_EQ(DecodeBatch("x True\r\n True\r\nTrue", 1), (std::vector<bool>{true}));
}

}  // namespace
}  // namespace tessivar::inventory
