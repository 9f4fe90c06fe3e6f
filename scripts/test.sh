#!/usr/bin/env bash
# The whole test suite: set-up, the check of the links between the Markdown files (and its own
# test), build, every test under Wine on the simulated shell, the same end-to-end tests on the
# real PowerShell engine (label real-shell; skipped with a line where the engine cannot run, a
# failure when CI=true), then the native sanitizer build of the platform-free core: its unit
# tests and every fuzzer for a bounded time (30 s each; TESSIVAR_FUZZ_SECONDS sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
bash scripts/setup.sh

echo "== links between the Markdown files =="
python3 scripts/check-links.py --self-test || status=$?
python3 scripts/check-links.py || status=$?

bash scripts/build.sh
ctest --preset windows -LE real-shell || status=$?

echo "== real PowerShell engine through the shell bridge (label real-shell) =="
check=0
reason=$(python3 tools/shell-bridge/service.py --check) || check=$?
if [ $check = 0 ]; then
  ctest --preset windows -L real-shell || status=$?
elif [ "${CI:-}" = true ] && [ $check != 2 ]; then
  echo "FAILED: the real-shell stage cannot run: $(paste -sd ';' <<<"$reason" | sed 's/;/; /g')"
  status=1
else
  echo "real-shell stage skipped: $(paste -sd ';' <<<"$reason" | sed 's/;/; /g')"
fi
WINEPREFIX="$PWD/build/windows/wineprefix" /usr/lib/wine/wineserver -k 2>/dev/null || true

echo "== native core, AddressSanitizer and UndefinedBehaviorSanitizer, fuzzers =="
cmake --preset core-sanitize >/dev/null
cmake --build --preset core-sanitize -j "$(nproc)"
ctest --preset core-sanitize || status=$?
if [ $status -ne 0 ]; then
  echo "FAILED: see the test output above (link check, Windows stage, real-shell stage, then native stage)"
fi
exit $status
