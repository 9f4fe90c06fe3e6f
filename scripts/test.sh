#!/usr/bin/env bash
# The whole test suite: set-up, build, every test under Wine, then the native sanitizer build of
# the platform-free core: its unit tests and every fuzzer for a bounded time (30 s each;
# TESSIVAR_FUZZ_SECONDS sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
status=0
ctest --preset windows || status=$?
WINEPREFIX="$PWD/build/windows/wineprefix" /usr/lib/wine/wineserver -k 2>/dev/null || true

echo "== native core, AddressSanitizer and UndefinedBehaviorSanitizer, fuzzers =="
cmake --preset core-sanitize >/dev/null
cmake --build --preset core-sanitize -j "$(nproc)"
ctest --preset core-sanitize || status=$?
if [ $status -ne 0 ]; then
  echo "FAILED: see the test output above (Windows stage, then native stage)"
fi
exit $status
