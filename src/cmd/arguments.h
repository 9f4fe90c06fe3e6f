// The command line of tessivar.exe: what the arguments ask for, as pure text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::cmd {

// What a run does. kMenus is the interactive run, chosen by a command line without arguments.
enum class Command { kMenus, kHelp, kVersion, kEnable, kDisable, kUpdate, kStatus };

struct Invocation {
  Command command = Command::kMenus;
  std::string machine;                    // enable, disable, update: the machine's whole name
  std::optional<std::string> gpu;         // --gpu: a number as the GPU menu lists them, or an
                                          // instance path
  std::optional<std::int64_t> partition;  // --partition: a number from 1, update only
  bool all = false;                       // update --all: every stale machine that is off
  bool json = false;                      // --json
  bool ascii = false;                     // --ascii: with --json, a document of ASCII alone
  // status and update --all across several hosts (docs/several-hosts.md):
  std::vector<std::string> hosts;         // --hosts: host names, each checked, none twice
  bool cluster = false;                   // --cluster: the nodes of a failover cluster
  std::string cluster_name;               // --cluster's name; empty: this host's cluster
  bool ssh = false;                       // --ssh: PowerShell's SSH transport
  std::optional<std::int64_t> timeout;    // --timeout: seconds a node is given

  bool Remote() const { return !hosts.empty() || cluster; }
};

// The parse: the invocation, or the usage error's line (no line break). `json` (and `ascii`) is
// set whenever --json (--ascii) stood among the options, also beside an error, so that a script
// that asked for JSON gets its document even for a command line it got wrong.
struct ParsedArguments {
  Invocation invocation;
  std::optional<std::string> error;
};

// The arguments after argument 0, as CommandLineToArgvW splits them. Command and option names
// are ASCII letter case blind; options may stand before or after the machine's name, a value
// as the next argument or after "="; "--" ends the options, so that a machine whose name starts
// with "-" can be named. --help anywhere asks for the usage text.
ParsedArguments ParseArguments(const std::vector<std::string>& args);

// The usage text, each line ending in LF.
std::string UsageText();

// What a usage error prints after its own line.
inline constexpr std::string_view kUsageHint = "运行 tessivar.exe --help 查看用法\n";

}  // namespace tessivar::cmd
