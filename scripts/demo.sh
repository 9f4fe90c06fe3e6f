#!/usr/bin/env bash
# Runs Tessivar interactively under Wine against the simulated Hyper-V host of
# tools/hyperv-sim/demo-host.json, in a fresh working directory under build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec python3 tests/e2e/harness.py --build-dir "$PWD/build/windows" demo
