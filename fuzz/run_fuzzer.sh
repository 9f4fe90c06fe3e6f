#!/usr/bin/env bash
# One bounded fuzzing run from a fresh copy of a seed corpus, so that the repository is never
# written to: run_fuzzer.sh FUZZER SEED_DIR WORK_DIR DICT|- [MORE_SEED_DIR...] (shared fixtures such as
# the JSONTestSuite files and the shell samples seed several fuzzers). TESSIVAR_FUZZ_SECONDS sets the
# length (30 s by default), in the fuzzer's own processor time: beside other tests a length on the
# clock would explore only what its share of the processor gave it, less on a busier machine. Any
# crash, leak, sanitizer report or failed check fails the run and leaves the input in
# WORK_DIR/artifacts.
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 dict=${4:--}
shift $(($# < 4 ? $# : 4))
seconds=${TESSIVAR_FUZZ_SECONDS:-30}

rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
cp -R "$seeds/." "$work/corpus/"
for more in "$@"; do
  # Flattened under a prefix, so that no fixture replaces a seed of the same name.
  prefix=$(basename "$more")
  find "$more" -maxdepth 1 -type f ! -name '.*' ! -name '*.md' ! -name '*.source' ! -name LICENSE |
    while read -r f; do cp "$f" "$work/corpus/$prefix-$(basename "$f")"; done
done
seed_count=$(find "$work/corpus" -type f | wc -l)

# The clock's limit only catches a fuzzer that gets no processor time at all.
wall_limit=$((seconds * 20 + 300))
options=(-max_total_time="$wall_limit" -timeout=10 -rss_limit_mb=2048 -max_len=16384
         -print_final_stats=1 -artifact_prefix="$work/artifacts/")
[ "$dict" != - ] && options+=(-dict="$dict")

# A 64 MiB quarantine of freed memory (the default is 256 MiB) keeps a fuzzer under a quarter of
# a gigabyte instead of past one, so that several tests can run side by side.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$fuzzer" "${options[@]}" "$work/corpus" >"$work/log" 2>&1 &
pid=$!
trap 'kill -KILL "$pid" 2>/dev/null || true' EXIT
trap 'exit 143' TERM INT
# libFuzzer ends gracefully on SIGUSR1 (its final statistics, exit status 0, the leak check): sent
# once the process has used its seconds. One that does not end within a minute of it is killed.
ticks=$(getconf CLK_TCK)
started=$SECONDS
asked=
used=0
while kill -0 "$pid" 2>/dev/null; do
  used=$(awk -v t="$ticks" '{print int(($14 + $15) / t)}' "/proc/$pid/stat" 2>/dev/null || echo 0)
  if [ -z "$asked" ] && [ "$used" -ge "$seconds" ]; then
    kill -USR1 "$pid" 2>/dev/null
    asked=$SECONDS
  fi
  if { [ -n "$asked" ] && [ $((SECONDS - asked)) -gt 60 ]; } ||
     [ $((SECONDS - started)) -gt $((wall_limit + 120)) ]; then
    echo "run_fuzzer.sh: the fuzzer did not end; killed" >>"$work/log"
    kill -KILL "$pid" 2>/dev/null
  fi
  sleep 0.2
done
status=0
wait "$pid" || status=$?

tail -n 40 "$work/log"
echo "$(basename "$fuzzer"): seeds $seed_count, corpus now $(find "$work/corpus" -type f | wc -l)" \
     "files, $used s of processor time in $((SECONDS - started)) s, exit status $status"
exit $status
