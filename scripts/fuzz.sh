#!/usr/bin/env bash
# A longer fuzzing run of every target (or of those named): scripts/fuzz.sh SECONDS [NAME...],
# for example scripts/fuzz.sh 600 json_reader. Builds the native sanitizer tree first; the
# inputs that fail land in build/core-sanitize/fuzz-runs/<name>/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/fuzz.sh SECONDS [NAME...]}
shift
bash scripts/setup.sh
cmake --preset core-sanitize >/dev/null
cmake --build --preset core-sanitize -j "$(nproc)"
filter=fuzz
if [ $# -gt 0 ]; then
  filter="^fuzz\\.($(IFS='|'; echo "$*"))\$"
fi
TESSIVAR_FUZZ_SECONDS=$seconds ctest --preset core-sanitize -R "$filter" --timeout $((seconds * 20 + 600))
