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
inventory::ShellResult RetryWhileFailing(const std::function<inventory::ShellResult()>& run,
                                         const PauseFunction& pause,
                                         const std::function<bool()>& stop);

struct GuestPartition {
  std::string disk_path;
  inventory::Partition partition;
  std::string root;  // the access-path folder
};

// The disks' attached state as the shell tells it (Q2 of the machine); nullopt when it cannot.
using AttachedStateFunction = std::function<std::optional<std::vector<inventory::VirtualDisk>>()>;

class GuestDiskSession {
 public:
  // `flag`, when set, is checked after every shell call: the session then stops where it is.
  // With `attached_state`, a failed mount and the release are checked against it; without, a
  // failed mount is dismounted all the same and only a failed dismount counts as left attached.
  // `pause` between tries of a read (a sleep cut short by the flag when empty).
  GuestDiskSession(inventory::Shell& shell, platform::FileSystem& fs,
                   inventory::LowerCaseFunction lower, const std::atomic<bool>* flag,
                   bool read_only, AttachedStateFunction attached_state = {},
                   PauseFunction pause = {})
      : shell_(shell),
        fs_(fs),
        lower_(lower),
        flag_(flag),
        read_only_(read_only),
        attached_state_(std::move(attached_state)),
        pause_(std::move(pause)) {}
  GuestDiskSession(const GuestDiskSession&) = delete;
  GuestDiskSession& operator=(const GuestDiskSession&) = delete;
  ~GuestDiskSession() { (void)Release(); }

  struct Opened {
    bool ok = false;           // every file attached and its partitions read
    bool interrupted = false;  // the flag was set
    std::string failure;       // when not ok: lines saying what failed, the shell's output too
    std::vector<std::string> skipped;     // lines for disks passed over: no partition on them
    std::vector<GuestPartition> windows;  // partitions holding Windows\System32\config\SYSTEM
    std::vector<std::string> notes;       // one line per other partition: why it is none
    bool bitlocker = false;               // a candidate partition is BitLocker-locked
  };

  // Attaches each file (read-only: Mount-VHD -ReadOnly, the disk never made writable), brings
  // an offline disk online, reads the partitions and reaches every basic-data one through an
  // access path on a new empty folder. Stops at the first file that fails.
  Opened Open(const std::vector<std::string>& files);

  struct Released {
    std::vector<std::string> left;          // disks that may still be attached, in reverse
    std::string outputs;                    // the failed dismounts' shell output
    std::vector<std::string> folders_left;  // access-path folders that could not be removed
  };

  // Undoes everything in reverse: after an interruption (`hurry`) or for a read-only session,
  // the disks are dismounted first and the folders' mount points deleted afterwards; otherwise
  // each access path is removed through the shell first. Runs once; later calls do nothing.
  Released Release(bool hurry = false);

  // Whether anything was (or may have been) attached or reached.
  bool did_anything() const { return !disks_.empty() || !folders_.empty(); }

 private:
  struct Folder {
    std::int64_t disk = 0;
    std::int64_t partition = 0;
    std::string path;
  };
  bool Interrupted() const { return flag_ != nullptr && flag_->load(); }
  // Whether `path` is attached by `state`; nullopt when it cannot tell.
  std::optional<bool> IsAttached(const std::optional<std::vector<inventory::VirtualDisk>>& state,
                                 const std::string& path) const;
  inventory::ShellResult Change(const std::string& command) {
    return shell_.Run(command, -1, platform::LaunchOptions{true});
  }
  bool OpenOne(const std::string& path, Opened* opened);
  bool MakeUsable(const std::string& path, inventory::MountedDisk* disk, Opened* opened);
  inventory::ShellResult Retrying(const std::function<inventory::ShellResult()>& run);
  // Q3b, tried again while it fails; `run` gets the last answer.
  Result<inventory::MountedDisk> ReadDisk(std::int64_t number, inventory::ShellResult* run);

  inventory::Shell& shell_;
  platform::FileSystem& fs_;
  inventory::LowerCaseFunction lower_;
  const std::atomic<bool>* flag_;
  bool read_only_;
  AttachedStateFunction attached_state_;
  PauseFunction pause_;
  std::vector<std::string> disks_;   // attached, or perhaps attached, in order
  std::vector<std::string> unsure_;  // of those, the ones a failed mount may have attached
  std::vector<Folder> folders_;
  bool released_ = false;
};

}  // namespace tessivar::operations
