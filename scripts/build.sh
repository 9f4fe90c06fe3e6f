#!/usr/bin/env bash
# Configures and builds the Windows program, its tests and the simulated shell (build/windows).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"
