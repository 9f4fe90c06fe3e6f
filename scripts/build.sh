#!/usr/bin/env bash
# Configures and builds the Windows program, its tests and the simulated shell (build/windows).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"
# The Hyper-V module for the real PowerShell engine, where the .NET SDK is installed.
if command -v dotnet >/dev/null; then bash tools/hyperv-module/build.sh build/hyperv-module >/dev/null; fi
