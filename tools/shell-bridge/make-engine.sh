#!/usr/bin/env bash
# Makes the engine that the service runs: a copy of the PowerShell global tool's folder whose
# main assemblies are precompiled to native code (ReadyToRun) with crossgen2, so that a start
# does not JIT the engine again (the tool's assemblies are plain IL). Same IL, same behaviour.
#   make-engine.sh [OUT_DIR]    (default build/shell-engine; the engine lands in OUT_DIR/pwsh)
# Done once and reused while the tool, the runtime and the list below stay the same. When it
# cannot be made, it says so and leaves no OUT_DIR/pwsh: the service then runs the tool's own.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
out=$(mkdir -p "${1:-$source_dir/build/shell-engine}" && cd "${1:-$source_dir/build/shell-engine}" && pwd)
version=7.6.9
crossgen_version=10.0.12
tool_dir=${DOTNET_CLI_HOME:-$HOME}/.dotnet/tools/.store/powershell/$version/powershell/$version/tools/net10.0/any/unix
# The assemblies that every start runs through, measured with the service's own command texts.
assemblies=(System.Management.Automation.dll pwsh.dll Microsoft.PowerShell.ConsoleHost.dll
            Microsoft.PowerShell.Commands.Utility.dll Microsoft.PowerShell.Commands.Management.dll
            Newtonsoft.Json.dll)

give_up() {
  rm -rf "$out/pwsh" "$out/pwsh.new" "$out/stamp"
  echo "ReadyToRun engine not made ($1): the service runs $tool_dir/pwsh.dll as it is" >&2
  exit 0
}

command -v dotnet >/dev/null || give_up "no dotnet"
[ -f "$tool_dir/pwsh.dll" ] || give_up "no PowerShell $version global tool"
runtime=$(dotnet --list-runtimes | awk '$1 == "Microsoft.NETCore.App" && $2 ~ /^10\./ {v = $2; d = $3} END {if (v) print v, d}')
[ -n "$runtime" ] || give_up "no .NET 10 runtime"
runtime_version=${runtime%% *}
runtime_dir=${runtime#* }
runtime_dir=${runtime_dir#[}
runtime_dir=${runtime_dir%]}/$runtime_version
stamp="pwsh $version $(stat -c %Y "$tool_dir/pwsh.dll"); runtime $runtime_version; crossgen2 $crossgen_version; ${assemblies[*]}"
if [ -f "$out/pwsh/pwsh.dll" ] && [ "$(cat "$out/stamp" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi
# A copy made from another tool or runtime must not be run, even when no new one can be made.
rm -rf "$out/pwsh" "$out/pwsh.new" "$out/stamp"

packages=${NUGET_PACKAGES:-$HOME/.nuget/packages}
crossgen=$packages/microsoft.netcore.app.crossgen2.linux-x64/$crossgen_version/tools/crossgen2
if [ ! -x "$crossgen" ]; then
  mkdir -p "$out/restore"
  cp "$here/engine/crossgen2.csproj" "$out/restore/"
  dotnet restore "$out/restore/crossgen2.csproj" >"$out/restore.log" 2>&1 ||
    give_up "crossgen2 $crossgen_version could not be restored, see $out/restore.log"
fi
[ -x "$crossgen" ] || give_up "no $crossgen"

echo "Precompiling the PowerShell engine (ReadyToRun, ${#assemblies[@]} assemblies)"
cp -a "$tool_dir" "$out/pwsh.new" || give_up "cannot copy $tool_dir"
# crossgen2 runs a thread per core of the machine, not per core the run may use (taskset).
for a in "${assemblies[@]}"; do
  "$crossgen" "$tool_dir/$a" -o "$out/pwsh.new/$a" -r "$tool_dir/*.dll" -r "$runtime_dir/*.dll" \
    --targetos linux --targetarch x64 -O --parallelism "$(nproc)" >"$out/crossgen.log" 2>&1 ||
    { rm -rf "$out/pwsh.new"; give_up "crossgen2 failed on $a, see $out/crossgen.log"; }
done
mv "$out/pwsh.new" "$out/pwsh"
echo "$stamp" >"$out/stamp"
