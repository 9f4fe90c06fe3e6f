// The commands that find, mount and dismount a machine's virtual disks, and the decoding of their
// ConvertTo-Json answers (Windows PowerShell 5.1: enums as numbers, one object or an array).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessivar::inventory {

// Every value goes in as a literal: the machine's name as VmNameLiteral, a path or folder as a
// PsParameter literal, disk and partition numbers in decimal.
std::string DiskDriveCommand(std::string_view vm_name);    // Q1, width 0
std::string VirtualDiskCommand(std::string_view vm_name);  // Q2, width 0
// The disk's enums that decisions rest on are read as the CIM instance's own numbers
// ($_.CimInstanceProperties['OfflineReason'].Value): after Select-Object, Windows PowerShell 5.1
// gives them through the Storage module's type data as texts, in the host's language.
std::string MountVhdCommand(std::string_view path);        // Q3, width -1
std::string MountVhdReadOnlyCommand(std::string_view path);  // Q3 with -ReadOnly, width -1
std::string DiskCommand(std::int64_t disk);                // Q3b, width 0: the disk read again
std::string SetDiskOnlineCommand(std::int64_t disk);       // Q3a, width -1
std::string SetDiskOfflineCommand(std::int64_t disk);      // Q3c: Q3a undone, width -1
std::string SetDiskWritableCommand(std::int64_t disk);     // Q3a, width -1
std::string PartitionCommand(std::int64_t disk);           // Q4, width 0: MbrType raw too
std::string AddAccessPathCommand(std::int64_t disk, std::int64_t partition,
                                 std::string_view folder);  // Q5, width -1
std::string RemoveAccessPathCommand(std::int64_t disk, std::int64_t partition,
                                    std::string_view folder);  // Q6, width -1
std::string DismountVhdCommand(std::string_view path);         // Q7, width -1

// The session's texts, one shell start for several disks (width -1). Each statement's answer is a
// line the tool can tell from the shell's error text, which may repeat the command text but
// never holds a double quote from it (the texts have none, and a Windows path cannot).
//  - Open: under $ErrorActionPreference 'Stop', for each file in turn Q3 and Q4 with
//    ConvertTo-Json -Compress: a line starting {"Number": for the disk, then one starting
//    {"DiskNumber": or [{"DiskNumber": for its partitions; the first failure ends the text.
//  - Batch: commands that run whatever failed before them, each followed by `$?`, so that the
//    answer holds one line True or False per command, in order.
std::string OpenDisksCommand(const std::vector<std::string>& paths, bool read_only);
std::string BatchCommand(const std::vector<std::string>& commands);

// One of the machine's hard disk drives (Q1): a virtual disk file, or a pass-through disk,
// which has a disk number and no file.
struct DiskDrive {
  std::string Path;
  std::optional<std::int64_t> DiskNumber;

  bool IsPassThrough() const { return DiskNumber.has_value() || Path.empty(); }
};

inline constexpr std::int64_t kVhdDifferencing = 4;

// A virtual disk file that the machine uses (Q2).
struct VirtualDisk {
  std::string Path;
  std::int64_t VhdType = 0;  // 2 fixed, 3 dynamic, 4 differencing
  std::string ParentPath;    // empty when none
  bool Attached = false;
  std::optional<std::int64_t> DiskNumber;
};

// MSFT_Disk.OfflineReason (UInt16, Microsoft's MSFT_Disk reference, as VDS_DISK_OFFLINE_REASON):
// 1 Policy, 2 Redundant Path, 3 Snapshot, 4 Collision (the disk's signature (MBR) or identifier
// (GPT) is another disk's on the host, so Windows keeps it offline; bringing it online writes a
// new one into it), 5 Resource Exhaustion, 6 Critical Write Failures, 7 Data Integrity Scan
// Required.
inline constexpr std::int64_t kOfflineCollision = 4;
inline constexpr std::int64_t kOfflineReasonLast = 7;

// MSFT_Disk.PartitionStyle (UInt16): 0 RAW, 1 MBR, 2 GPT.
inline constexpr std::int64_t kStyleRaw = 0;
inline constexpr std::int64_t kStyleGpt = 2;

// The disk that a mount made (Q3, Q3b). OfflineReason and PartitionStyle are the CIM instance's
// own numbers; a value that is no number (a text of the Storage module's type data, in the
// host's language) is kept as `*Shown` and counts as unreadable.
struct MountedDisk {
  std::int64_t Number = 0;
  bool IsOffline = false;
  bool IsReadOnly = false;
  std::optional<std::int64_t> OfflineReason;   // null when online or not a number
  std::optional<std::int64_t> PartitionStyle;  // null when not given or not a number
  std::string OfflineReasonShown;              // the answer's value as it stands, for messages
  std::string PartitionStyleShown;
  std::optional<std::int64_t> NumberOfPartitions;

  bool Collides() const { return IsOffline && OfflineReason == kOfflineCollision; }
  // Offline for a reason the tool cannot read, or one it does not know: never brought online,
  // since it may be a collision.
  bool OfflineForAnUnknownReason() const {
    return IsOffline && (!OfflineReason || *OfflineReason < 1 || *OfflineReason > kOfflineReasonLast);
  }
  // A partition style that is none of RAW, MBR and GPT, or none at all.
  bool StyleUnknown() const {
    return !PartitionStyle || *PartitionStyle < kStyleRaw || *PartitionStyle > kStyleGpt;
  }
  // No partition to look at: Get-Partition fails for such a disk rather than listing none.
  bool IsBlank() const { return NumberOfPartitions == 0 || PartitionStyle == kStyleRaw; }
};

// One partition of a disk (Q4). MbrType is MSFT_Partition's own UInt16 (Microsoft's
// MSFT_Partition reference), read as the CIM instance's value as the disk's enums are, whatever
// type data a host's Storage module puts over it; a value that is no number is kept as shown.
struct Partition {
  std::int64_t PartitionNumber = 0;
  std::string GptType;  // "{...}" on a GPT disk, empty on MBR
  std::optional<std::int64_t> MbrType;
  std::string MbrTypeShown;
  std::uint64_t Size = 0;
  std::vector<std::string> AccessPaths;

  // An MBR partition whose type cannot be read: it may hold Windows or Linux, so it is neither
  // reached nor counted as either.
  bool TypeUnknown() const { return GptType.empty() && !MbrType; }
};

enum class PartitionKind {
  kData,   // basic data (GPT) or NTFS, exFAT, FAT (MBR 7, 6, 11, 12): may hold Windows
  kLinux,  // a type only Linux uses: GPT file system, LVM, swap, RAID, LUKS, root, /home; MBR
           // 0x83, 0x8E (LVM), 0x82 (swap), 0xFD (RAID)
  kOther,  // EFI, reserved, recovery and everything else
};
PartitionKind KindOf(const Partition& partition);

// The decoders. A blank output (zero objects, which ConvertTo-Json prints as nothing) is an empty
// list; one object is a list of one; null elements of an array are skipped. Keys match exactly,
// else ignoring ASCII letter case, the later of two equal keys winning; other keys are ignored.
// A field the command relies on that is missing or of the wrong kind, numbers that are not
// whole, and JSON syntax errors fail the whole answer with a "json: ..." message.
//  - DiskDrive: Path text or null, DiskNumber a number or null.
//  - VirtualDisk: Path text and Attached a boolean, both required; VhdType a number; ParentPath
//    text or null; DiskNumber a number or null.
//  - MountedDisk (exactly one object): Number required; IsOffline, IsReadOnly booleans or null;
//    OfflineReason and PartitionStyle a whole number, or any other value, which is not read
//    (kept as shown); NumberOfPartitions a number or null.
//  - Partition: PartitionNumber required; GptType text or null; MbrType a whole number, or any
//    other value, which is not read (kept as shown); Size a number from 0 to 2^64-1; AccessPaths
//    an array of texts (null elements skipped), one text, or null.
Result<std::vector<DiskDrive>> DecodeDiskDrives(std::string_view output);
Result<std::vector<VirtualDisk>> DecodeVirtualDisks(std::string_view output);
Result<MountedDisk> DecodeMountedDisk(std::string_view output);
Result<std::vector<Partition>> DecodePartitions(std::string_view output);

// The Open text's answer: the disks in the order mounted, each with its partitions' answer when
// the text gave one (Q4's JSON, decoded by DecodePartitions).
struct OpenedDisk {
  MountedDisk disk;
  std::optional<std::string> partitions;
};
Result<std::vector<OpenedDisk>> DecodeOpenedDisks(std::string_view output);

// The Batch text's answer: one success per command, or nullopt when the answer does not hold
// exactly `count` of them (the text was refused, or the shell did not start).
std::optional<std::vector<bool>> DecodeBatch(std::string_view output, std::size_t count);

// The shell's output without the answer lines of the Open and Batch texts: its own words.
std::string WithoutAnswerLines(std::string_view output);

}  // namespace tessivar::inventory

namespace tessivar::inventory {

// A Linux guest's delivery disk (docs/linux-guests.md): made, partitioned, formatted, grown and
// attached to its machine; the machine's firmware and the host's Linux user-mode files read.
std::string NewVhdCommand(std::string_view path, std::uint64_t size);     // width -1
std::string ResizeVhdCommand(std::string_view path, std::uint64_t size);  // width -1
std::string InitializeGptCommand(std::int64_t disk);                      // width -1
// The one basic-data partition over the whole disk, answered as a Partition (Q4's fields).
std::string NewDataPartitionCommand(std::int64_t disk);  // width -1
std::string RemovePartitionCommand(std::int64_t disk, std::int64_t partition);  // width -1
// FAT32, labelled kDeliveryLabel (delivery_disk.h).
std::string FormatDeliveryCommand(std::int64_t disk, std::int64_t partition);  // width -1
std::string AddHardDiskDriveCommand(std::string_view vm_name, std::string_view path);  // -1
std::string FirmwareCommand(std::string_view vm_name);  // width 0
std::string HostFilesCommand(std::string_view folder);  // width 0

// A file of a host folder (HostFilesCommand): Name and FullName texts, Length a number.
struct HostFile {
  std::string Name;
  std::string FullName;
  std::uint64_t Length = 0;
};
Result<std::vector<HostFile>> DecodeHostFiles(std::string_view output);

// Get-VMFirmware's SecureBoot (OnOffState: 0 On, 1 Off); nullopt when it is neither.
Result<std::optional<bool>> DecodeSecureBoot(std::string_view output);

}  // namespace tessivar::inventory
