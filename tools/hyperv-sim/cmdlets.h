// The simulated cmdlets: their parameters, PowerShell's parameter binding for them, and what
// each one does to the host or prints.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "objects.h"
#include "parser.h"

namespace hvsim {

enum class ParamType {
  kString,
  kStringArray,
  kBool,
  kUInt32,
  kUInt64,
  kInt32,
  kSwitch,
  kObjectArray,
  kUInt32Array
};

struct ParamDef {
  const char* name;
  const char* alias;  // or nullptr
  ParamType type;
  bool mandatory = false;
  // The tool must pass this value as one PsQuote literal; anything else is rejected.
  bool must_quote = false;
  long long min_value = 0;  // ValidateRange minimum for kInt32 (0: none)
};

struct CmdletDef {
  const char* name;
  const char* alias;       // or nullptr
  const char* class_name;  // the .NET type in FullyQualifiedErrorId
  bool stage;              // takes pipeline input (Select-Object, ConvertTo-Json, Out-String)
  std::vector<ParamDef> params;
  // First in a pipeline or a stage taking its input by property name (Get-VHD, Get-Disk).
  bool anywhere = false;
};

struct BoundParam {
  const ParamDef* param = nullptr;
  std::u16string typed;                // the name as written
  Extent extent;                       // the parameter token
  Json value;                          // the converted value
  const Argument* argument = nullptr;  // null for a switch
};

struct BoundCommand {
  const CmdletDef* cmdlet = nullptr;
  const Command* command = nullptr;
  std::string invocation_name;  // the command name as typed
  std::vector<BoundParam> params;

  const BoundParam* Get(std::string_view name) const;
};

// The error record of a cmdlet that failed while it ran, as PowerShell writes it: the command's
// name as typed and its extent, the cmdlet's class in the FullyQualifiedErrorId.
ErrorRecord CmdletError(const BoundCommand& c, std::string id, std::string message,
                        std::string category, std::string reason, std::string target_name = "",
                        std::string target_type = "");

struct BindResult {
  std::vector<BoundCommand> commands;
  std::optional<ErrorRecord> error;
};

// Binds every command of the pipeline before any runs, as PowerShell does; the first failure
// is the one reported.
BindResult Bind(const std::vector<Command>& pipeline);
// The same for the stages of a pipeline whose input is a variable's value.
BindResult Bind(const std::vector<Command>& pipeline, bool has_input);

struct RunResult {
  std::vector<PsItem> output;
  std::vector<ErrorRecord> errors;
};

RunResult Run(const std::vector<BoundCommand>& pipeline, Host& host);
// The stages run on `input`.
RunResult Run(const std::vector<BoundCommand>& stages, Host& host, std::vector<PsItem> input);

// The machines that a bound command's -Name / -VMName value selects (all without one), as the
// cmdlets select them, and the errors Hyper-V writes for its names.
struct Selection {
  std::vector<Json*> machines;
  std::vector<ErrorRecord> errors;
};
Selection SelectMachines(const BoundCommand& command, Host& host);

// Get-VM's object for a machine of the host.
PsObject MachineObject(const Json& machine, Host& host);

// What the host prints for the pipeline's output objects when nothing formatted them.
std::string RenderOutput(const std::vector<PsItem>& items);

// The commands as the log records them: cmdlet, each parameter with its value and the literal
// as written.
Json DescribeBound(const std::vector<BoundCommand>& pipeline, std::u16string_view text);
Json DescribeParsed(const std::vector<Command>& pipeline, std::u16string_view text);

// The canonical name of a cmdlet or alias, or "" when the simulator has no such cmdlet.
std::string CanonicalCmdletName(std::string_view name);

}  // namespace hvsim
