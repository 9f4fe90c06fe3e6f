#!/usr/bin/env bash
# The whole test suite: set-up, the check of the links between the Markdown files (and its own
# test), build, then in one CTest run side by side every test under Wine on the simulated shell
# (the Windows stage) and the same end-to-end tests on the real PowerShell engine (the
# real-shell stage, label real-shell; skipped with a line where the engine cannot run, a failure
# when CI=true), then the native sanitizer build of the platform-free core (built beside the
# Windows stage at the lowest priority): its unit tests and every fuzzer for a bounded time (30 s
# each; TESSIVAR_FUZZ_SECONDS sets it). CTest runs as many tests at a time as there are processor
# cores for this process (nproc; TESSIVAR_TEST_JOBS sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
failed=()
jobs=${TESSIVAR_TEST_JOBS:-$(nproc)}
bash scripts/setup.sh

echo "== links between the Markdown files =="
links=0
python3 scripts/check-links.py --self-test || links=$?
python3 scripts/check-links.py || links=$?
[ $links = 0 ] || { status=1; failed+=("link check"); }

bash scripts/build.sh

# The native build needs nothing but the processor, and the Windows stage's tests leave it idle
# whenever they wait on Wine or on a pause: the build runs beside them at the lowest priority, in
# a session (and so a scheduler group) of its own whose share is the lowest too.
mkdir -p build
native_log=build/core-sanitize-build.log
setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null
  cmake --preset core-sanitize >/dev/null && exec nice -n 19 cmake --build --preset core-sanitize -j "$1"' \
  - "$(nproc)" </dev/null >"$native_log" 2>&1 &
native_build=$!
trap 'kill -- -$native_build 2>/dev/null || true' EXIT

echo "== Windows stage (simulated shell) and real-shell stage (label real-shell), $jobs at a time =="
check=0
reason=$(python3 tools/shell-bridge/service.py --check) || check=$?
select=()
if [ $check != 0 ]; then
  select=(-LE real-shell)
  if [ "${CI:-}" = true ] && [ $check != 2 ]; then
    echo "FAILED: the real-shell stage cannot run: $(paste -sd ';' <<<"$reason" | sed 's/;/; /g')"
    status=1
    failed+=("real-shell stage (cannot run)")
  else
    echo "real-shell stage skipped: $(paste -sd ';' <<<"$reason" | sed 's/;/; /g')"
  fi
fi
windows=0
ctest --preset windows -j "$jobs" "${select[@]}" || windows=$?
if [ $windows != 0 ]; then
  status=1
  # Which stage each failed test belongs to, from CTest's own list of them.
  real=$(ctest --preset windows -N -L real-shell | sed -n 's/^ *Test *#[0-9]*: //p')
  sim_failed=() real_failed=()
  while IFS=: read -r _ name; do
    [ -n "$name" ] || continue
    if grep -qxF "$name" <<<"$real"; then real_failed+=("$name"); else sim_failed+=("$name"); fi
  done <build/windows/Testing/Temporary/LastTestsFailed.log
  [ ${#sim_failed[@]} = 0 ] || failed+=("Windows stage: ${sim_failed[*]}")
  [ ${#real_failed[@]} = 0 ] || failed+=("real-shell stage: ${real_failed[*]}")
  [ ${#sim_failed[@]} != 0 ] || [ ${#real_failed[@]} != 0 ] || failed+=("Windows and real-shell stages")
fi
WINEPREFIX="$PWD/build/windows/wineprefix" /usr/lib/wine/wineserver -k 2>/dev/null || true

echo "== native core, AddressSanitizer and UndefinedBehaviorSanitizer, fuzzers =="
native=0
wait $native_build || native=$?
trap - EXIT
cat "$native_log"
if [ $native != 0 ]; then
  echo "FAILED: the native build (exit status $native)"
  exit 1
fi
ctest --preset core-sanitize -j "$jobs" || { status=1; failed+=("native stage"); }
if [ $status -ne 0 ]; then
  echo "FAILED: $(IFS=';'; echo "${failed[*]}" | sed 's/;/; /g')"
fi
exit $status
