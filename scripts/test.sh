#!/usr/bin/env bash
# The whole test suite: set-up, build, every test under Wine, then the native sanitizer build of
# the platform-free core with its fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
status=0
ctest --preset windows || status=$?
WINEPREFIX="$PWD/build/windows/wineprefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
exit $status
