#!/usr/bin/env bash
# One bounded fuzzing run from a fresh copy of a seed corpus, so that the repository is never
# written to: run_fuzzer.sh FUZZER SEED_DIR WORK_DIR DICT|- [MORE_SEED_DIR...] (shared fixtures such as
# the JSONTestSuite files and the shell samples seed several fuzzers). TESSIVAR_FUZZ_SECONDS sets the
# length (30 s by default). Any crash, leak, sanitizer report or failed check fails the run and
# leaves the input in WORK_DIR/artifacts.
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

options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384
         -print_final_stats=1 -artifact_prefix="$work/artifacts/")
[ "$dict" != - ] && options+=(-dict="$dict")

# A 64 MiB quarantine of freed memory (the default is 256 MiB) keeps a fuzzer under a quarter of
# a gigabyte instead of past one, so that several tests can run side by side.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
# The fuzzer ends itself after max_total_time; the outer limit only catches a hang in its exit.
timeout --kill-after=10 $((seconds + 120)) "$fuzzer" "${options[@]}" "$work/corpus" \
  >"$work/log" 2>&1 || status=$?

tail -n 40 "$work/log"
echo "$(basename "$fuzzer"): seeds $seed_count, corpus now $(find "$work/corpus" -type f | wc -l)" \
     "files, exit status $status"
exit $status
