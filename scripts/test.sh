#!/usr/bin/env bash
# The whole test suite: set-up, the check of the links between the Markdown files (and its own
# test), build, then in one CTest run side by side every test under Wine on the simulated shell
# (the Windows stage) and the same end-to-end tests on the real PowerShell engine (the
# real-shell stage, label real-shell; skipped with a line where the engine cannot run, a failure
# when CI=true), and the native stage: the sanitizer build of the platform-free core (built beside
# the Windows stage at the lowest priority), its unit tests and every fuzzer for a bounded time
# (30 s of processor time each; TESSIVAR_FUZZ_SECONDS sets it), one at a time beside the Windows
# stage from the moment the build is done, as many at a time as the Windows stage had once it has
# ended. CTest runs as many tests at a time as there are processor cores for this process (nproc;
# TESSIVAR_TEST_JOBS sets it).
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

# The native build needs nothing but the processor, and the Windows build and the Windows stage's
# tests leave it idle whenever they link, restore or wait on Wine or on a pause: it runs beside
# them at the lowest priority, in a session (and so a scheduler group) of its own whose share is
# the lowest too.
mkdir -p build
native_log=build/core-sanitize-build.log
setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null
  cmake --preset core-sanitize >/dev/null && exec nice -n 19 cmake --build --preset core-sanitize -j "$1"' \
  - "$(nproc)" </dev/null >"$native_log" 2>&1 &
native_build=$!
trap 'kill -- -$native_build 2>/dev/null || true' EXIT

bash scripts/build.sh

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
# In the background, so that this script can start the native stage's first runner as soon as
# its build is done; the Windows stage is the only one that writes to the output meanwhile.
ctest --preset windows -j "$jobs" "${select[@]}" &
windows_run=$!
runners=()
trap 'kill -- -$native_build 2>/dev/null; kill $windows_run "${runners[@]}" 2>/dev/null; true' EXIT

# The native stage's tests, each in a CTest run of its own taken by the first free runner: the
# fuzzers first (the longest), then the unit tests. A runner's output waits in its test's folder.
native_runs=build/core-sanitize/stage-runs
native_tests=()
native_runner() {
  local i name limit
  for i in "${!native_tests[@]}"; do
    mkdir "$native_runs/$i" 2>/dev/null || continue
    name=${native_tests[$i]}
    # A fuzzer's length is its own processor time: beside other tests it takes longer.
    limit=()
    [[ $name != fuzz.* ]] || limit=(--timeout $((${TESSIVAR_FUZZ_SECONDS:-30} * 20 + 600)))
    if ctest --preset core-sanitize -R "^${name//./\\.}\$" "${limit[@]}" >"$native_runs/$i/log" 2>&1; then
      echo passed >"$native_runs/$i/result"
    else
      echo failed >"$native_runs/$i/result"
    fi
  done
}
native=0
wait $native_build || native=$?
if [ $native = 0 ]; then
  rm -rf "$native_runs"
  mkdir -p "$native_runs"
  mapfile -t native_tests < <(
    { ctest --preset core-sanitize -N -L fuzz; ctest --preset core-sanitize -N -LE fuzz; } |
      sed -n 's/^ *Test *#[0-9]*: //p')
  native_runner &
  runners+=($!)
fi

windows=0
wait $windows_run || windows=$?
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
cat "$native_log"
if [ $native != 0 ]; then
  echo "FAILED: the native build (exit status $native)"
  exit 1
fi
for ((n = 1; n < jobs; n++)); do
  native_runner &
  runners+=($!)
done
wait "${runners[@]}"
trap - EXIT
native_failed=()
for i in "${!native_tests[@]}"; do
  name=${native_tests[$i]}
  result=$(cat "$native_runs/$i/result" 2>/dev/null || echo "not run")
  if [ "$result" = passed ]; then
    line=$(sed -n 's/^ *1\/1 Test *#[0-9]*: //p' "$native_runs/$i/log")
    echo "${line:-$name passed}"
  else
    cat "$native_runs/$i/log" 2>/dev/null
    echo "$name: $result"
    native_failed+=("$name")
  fi
done
echo "native stage: $((${#native_tests[@]} - ${#native_failed[@]})) of ${#native_tests[@]} tests passed"
[ ${#native_tests[@]} != 0 ] || native_failed+=("no test found")
[ ${#native_failed[@]} = 0 ] || { status=1; failed+=("native stage: ${native_failed[*]}"); }
if [ $status -ne 0 ]; then
  echo "FAILED: $(IFS=';'; echo "${failed[*]}" | sed 's/;/; /g')"
fi
exit $status
