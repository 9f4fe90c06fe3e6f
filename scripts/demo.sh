#!/usr/bin/env bash
# Runs Tessivar interactively under Wine against the demo Hyper-V host of tools/host/demo-host.json,
# in a fresh working directory under build/windows/demo: on the simulated shell, or with
# --real-shell on the real PowerShell engine behind the shell bridge.
set -euo pipefail
cd "$(dirname "$0")/.."
shell=sim
case "${1:-}" in
  "") ;;
  --real-shell) shell=real ;;
  *) echo "usage: scripts/demo.sh [--real-shell]" >&2; exit 2 ;;
esac
bash scripts/build.sh
TESSIVAR_SHELL=$shell exec python3 tests/e2e/harness.py --build-dir "$PWD/build/windows" demo
