// Several hosts through PowerShell remoting: the one command text that runs tessivar.exe on
// every node, and the reading of its answer into one result per node. Pure text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessivar::inventory {

// Whether `name` is a host name: dot-separated labels of ASCII letters, digits and hyphens, each
// 1 to 63 long and neither starting nor ending with a hyphen, 253 characters at most, one
// trailing dot allowed. An IPv4 address is such a name. Nothing else reaches a command text.
bool IsHostName(std::string_view name);

// The list of --hosts: names separated by commas, blanks around each dropped, a name repeated
// (ASCII letter case ignored) kept once, in the order given. Fails with a message naming the
// first text that is no host name, or on an empty list.
Result<std::vector<std::string>> ParseHostList(std::string_view text);

// Where a node's copy of tessivar.exe lives: below %ProgramData%, the same on every node.
inline constexpr std::string_view kNodeFolder = "%ProgramData%\\Tessivar\\bin";

// The lines of the fan-out's answer start with these marks; anything else in the output (a
// warning, the SSH client's own lines) is not read.
inline constexpr std::string_view kNodeMark = "TESSIVAR-NODE";
inline constexpr std::string_view kNodesMark = "TESSIVAR-NODES";
inline constexpr std::string_view kClusterFailedMark = "TESSIVAR-CLUSTER-FAILED";

struct FanOutRequest {
  std::vector<std::string> hosts;       // the nodes, each IsHostName; empty with `cluster`
  bool cluster = false;                 // the nodes are Get-ClusterNode's
  std::string cluster_name;             // empty: the cluster this host belongs to
  bool ssh = false;                     // PowerShell's SSH transport instead of WinRM
  std::string tool;                     // this tessivar.exe, its full path on this host
  std::vector<std::string> node_args;   // what each node runs: {"status", "--json", "--ascii"}
  std::int64_t throttle = 32;           // nodes that run at the same time
  std::int64_t time_limit = 300;        // seconds for the node's run; to connect, at least
                                        // kMinConnectSeconds
};

inline constexpr std::int64_t kMinConnectSeconds = 60;

// The fan-out's command text (run with width -1). Every value enters through PsQuote. On each
// node it compares the SHA-256 of its copy in kNodeFolder with this tool's, copies the tool there
// over the session (Copy-Item -ToSession, to a new file that is checked and then renamed into
// place) when they differ, checks the copy's SHA-256 again right before it runs it, and runs it
// with `node_args`. It prints one line per node, in the order of the node list, never in the
// order the nodes answered: kNodeMark, the node's name, its state (ran, unreachable,
// accessDenied, timedOut, copyFailed), the tool's exit status (or -1), 1 when the tool was
// copied (else 0), then the detail and the tool's standard output, each as Base64 of UTF-8.
// For a cluster, a kNodesMark line with the node names comes first, or one kClusterFailedMark
// line with the Base64 of the error's message and nothing else.
std::string FanOutCommand(const FanOutRequest& request);

// What became of one node.
struct NodeRun {
  enum State {
    kRan,           // the tool ran: see exit_code and output
    kUnreachable,   // no session could be opened
    kAccessDenied,  // the node refused the account
    kTimedOut,      // no answer within the time limit
    kCopyFailed,    // the tool could not be copied, or its copy did not check out
    kNoAnswer,      // the fan-out printed nothing for the node
  };
  std::string name;
  State state = kNoAnswer;
  std::int64_t exit_code = -1;  // kRan: the tool's exit status
  bool copied = false;          // this run copied the tool to the node
  std::string detail;           // the error's message, for every state but kRan
  std::string output;           // kRan: the tool's standard output
};

struct FanOutAnswer {
  std::vector<NodeRun> nodes;  // one per node, in the node list's order
};

// Reads the fan-out's output. With `requested` (the --hosts list), every requested node comes
// back exactly once, in that order: a node the output names twice keeps its first line, a node
// it does not name is kNoAnswer, a line of a node not requested is ignored. Without (a
// cluster), the nodes are those of the kNodesMark line, read the same way. A cluster's answer
// fails on a kClusterFailedMark line (its message) or when there is no kNodesMark line; for
// --hosts both marks are someone else's lines.
Result<FanOutAnswer> ParseFanOut(std::string_view output,
                                 const std::optional<std::vector<std::string>>& requested);

}  // namespace tessivar::inventory
