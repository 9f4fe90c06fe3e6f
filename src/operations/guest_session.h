// A guest disk session: a machine's virtual disk files attached on the host, their Windows
// partitions found and reached through access paths, and everything it did recorded the moment
// it was done and undone in reverse on every way out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "inventory/disk_query.h"
#include "inventory/pgpu_query.h"
#include "inventory/powershell.h"
#include "platform/file_system.h"

namespace tessivar::operations {

// The shell's output as lines of the tool's own: LF line breaks, blank lines at the end dropped.
std::string ShellLines(std::string_view output);

// Waits `milliseconds` between two tries of a shell command.
using PauseFunction = std::function<void(int milliseconds)>;

// The pauses before each further try of a disk read or access path that failed: Mount-VHD can
// return before Windows has the disk and its volumes ready. About 10 s in all.
inline constexpr int kRetryPausesMs[] = {500, 1000, 2000, 3000, 3500};

// Runs `run` until it succeeds, at most once more per pause in kRetryPausesMs, pausing with
// `pause` before each further try; stops early when `stop` says so. The last result.
// `first`, when given, is the first try's result, already run.
inventory::ShellResult RetryWhileFailing(const std::function<inventory::ShellResult()>& run,
                                         const PauseFunction& pause,
                                         const std::function<bool()>& stop,
                                         std::optional<inventory::ShellResult> first = {});

struct GuestPartition {
  std::string disk_path;
  inventory::Partition partition;
  std::string root;  // the access-path folder
};

// The disks' attached state as the shell tells it (Q2 of the machine); nullopt when it cannot.
using AttachedStateFunction = std::function<std::optional<std::vector<inventory::VirtualDisk>>()>;

// Q2 of the machine `vm_name` through `shell`, in a process group of its own as the session's
// other commands.
AttachedStateFunction AttachedStateOf(inventory::Shell& shell, std::string vm_name);

// Whether the session's disks are attached read-only (Mount-VHD -ReadOnly, never made
// writable) or made writable where Windows attaches them read-only.
enum class DiskAccess { kReadOnly, kWritable };

// How the session is undone: each access path removed through the shell before its disk is
// dismounted, or the disks dismounted first and the mount points left in the folders deleted
// afterwards (a read-only disk has nothing to flush, and time is short after an interruption).
enum class ReleaseOrder { kAccessPathsFirst, kDisksFirst };

// One machine's disk files, opened together: a failure of one fails the group, not the others.
struct DiskGroup {
  std::vector<std::string> files;
  AttachedStateFunction attached_state;  // the machine's; none: the options' one
};

struct GuestSessionOptions {
  DiskAccess access = DiskAccess::kReadOnly;
  ReleaseOrder release = ReleaseOrder::kDisksFirst;
  // When set, checked after every shell call: the session then stops where it is.
  const std::atomic<bool>* flag = nullptr;
  // With it, a failed mount is checked against it (a disk that attached all the same is read
  // again) and, when `release_asks`, the release too; without, a failed mount is dismounted all
  // the same and only a failed dismount counts as left attached.
  AttachedStateFunction attached_state;
  bool release_asks = true;
  // Between tries of a read; a sleep cut short by the flag when empty.
  PauseFunction pause;
};

class GuestDiskSession {
 public:
  GuestDiskSession(inventory::Shell& shell, platform::FileSystem& fs,
                   inventory::LowerCaseFunction lower, GuestSessionOptions options)
      : shell_(shell), fs_(fs), lower_(lower), options_(std::move(options)) {}
  GuestDiskSession(const GuestDiskSession&) = delete;
  GuestDiskSession& operator=(const GuestDiskSession&) = delete;
  ~GuestDiskSession() { (void)Release(); }

  struct Opened {
    std::vector<GuestPartition> windows;  // partitions holding Windows\System32\config\SYSTEM
    std::vector<std::string> notes;       // one line per other partition: why it is none
    bool bitlocker = false;               // a candidate partition is BitLocker-locked
    bool has_linux = false;               // a partition of a type only Linux uses
  };

  struct OpenFailure {
    // kAlone: a disk arrived offline beside other groups' disks, perhaps a copy of one of them;
    // nothing was changed. Open the group again in a session of its own, after this one's release.
    enum class Kind { kInterrupted, kFailed, kAlone } kind = Kind::kFailed;
    std::string lines;  // kFailed: what failed, the shell's output too
  };

  // Attaches each file, brings an offline disk online, reads the partitions and reaches every
  // basic-data one through an access path on a new empty folder. Stops at the first file that
  // fails. One shell start mounts and reads all the files, one more adds the access paths; a
  // disk that needs more (a late answer, an offline disk) gets the texts of its own it needs.
  Result<Opened, OpenFailure> Open(const std::vector<std::string>& files);

  // The same for several groups at once, in one shell start each as far as they go; a result per
  // group, in order. A group that fails stops there; the others go on.
  std::vector<Result<Opened, OpenFailure>> OpenEach(const std::vector<DiskGroup>& groups);

  // Lines for the disks Open passed over (no partition on them), whether it failed or not.
  const std::vector<std::string>& skipped() const { return skipped_; }

  struct Released {
    std::vector<std::string> left;          // disks that may still be attached, in reverse
    std::string outputs;                    // the failed dismounts' shell output
    std::vector<std::string> folders_left;  // access-path folders that could not be removed
  };

  // Undoes everything in reverse, in the options' order or the one given, in one shell start:
  // every command runs whatever failed before it. Runs once; later calls do nothing.
  Released Release() { return Release(options_.release); }
  Released Release(ReleaseOrder order);

  // Whether anything was (or may have been) attached or reached.
  bool did_anything() const { return !disks_.empty(); }

 private:
  struct AccessFolder {
    std::int64_t partition = 0;
    std::string path;
  };
  // A disk attached, or perhaps attached, and the folders its partitions were reached through.
  struct AttachedDisk {
    std::string path;
    bool unsure = false;  // only a failed mount may have attached it
    std::int64_t number = 0;  // the host's disk number, once read
    std::vector<AccessFolder> folders;
    std::size_t group = 0;  // whose machine's attached state it is asked by
    // A read-only session brought it online (a SAN policy kept it offline): offline again before
    // its dismount, since Windows remembers a disk's online state for the next disk it attaches.
    bool brought_online = false;
  };
  using Failure = OpenFailure::Kind;
  struct Group;
  struct PendingPath;

  bool Interrupted() const { return options_.flag != nullptr && options_.flag->load(); }
  // Whether `path` is attached by `state`; nullopt when it cannot tell.
  std::optional<bool> IsAttached(const std::optional<std::vector<inventory::VirtualDisk>>& state,
                                 const std::string& path) const;
  inventory::ShellResult Change(const std::string& command) {
    return shell_.Run(command, -1, platform::LaunchOptions{true});
  }
  // One Open text from `next` on; the files it did not reach stay for the next one.
  void OpenSome(std::vector<Group>& groups, std::vector<std::pair<std::size_t, std::string>>& files,
                std::size_t* next, std::vector<PendingPath>* paths);
  // A disk of `group` that the text mounted, or that a failed mount may have attached.
  // `partitions`: the text's answer for them; `text_read`: the text read them (no answer: none);
  // `text_failed`: the text ended at that read, which is tried again.
  void UseDisk(Group& group, std::size_t group_index, std::size_t disk_index,
               inventory::MountedDisk disk, std::optional<std::string> partitions,
               bool text_read, bool text_failed, const inventory::ShellResult& text,
               std::vector<PendingPath>* paths);
  std::optional<OpenFailure> FailedMount(Group& group, std::size_t group_index,
                                         const std::string& path,
                                         const inventory::ShellResult& mount,
                                         std::optional<inventory::MountedDisk>* disk);
  // `*changed`: the disk was brought online or made writable.
  std::optional<OpenFailure> MakeUsable(AttachedDisk& attached, inventory::MountedDisk* disk,
                                        bool* changed);
  void AddAccessPaths(std::vector<Group>& groups, std::vector<PendingPath>& paths);
  // Batch texts of `commands`, as few as the command line's length allows: each one's success;
  // the shell's own words of a text that failed somewhere are added to `output`.
  std::vector<bool> RunBatch(const std::vector<std::string>& commands, std::string* output);
  inventory::ShellResult Retrying(const std::function<inventory::ShellResult()>& run,
                                  std::optional<inventory::ShellResult> first = {});
  // Q3b, tried again while it fails; `run` gets the last answer.
  Result<inventory::MountedDisk> ReadDisk(std::int64_t number, inventory::ShellResult* run);

  inventory::Shell& shell_;
  platform::FileSystem& fs_;
  inventory::LowerCaseFunction lower_;
  GuestSessionOptions options_;
  std::vector<AttachedDisk> disks_;  // in the order attached
  std::vector<AttachedStateFunction> group_states_;
  bool several_ = false;  // more than one group
  std::vector<std::string> skipped_;
  bool released_ = false;
};

}  // namespace tessivar::operations
