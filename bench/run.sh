#!/usr/bin/env bash
# Builds the bench programs (cross into build/bench, natively into build/bench-native) and runs
# every benchmark, printing the figures side by side. Arguments go to bench/bench.py
# (for example --runs 7, or --only copy). Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh
jobs=${BENCH_JOBS:-2}

cmake -S bench -B build/bench -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench --target copy_bench parse_bench tessivar hyperv_sim -j "$jobs" >/dev/null

# The same parser bench natively, to tell the parsers' own cost from Wine's, and the read/write
# copy that CopyDir is measured against.
cmake -S bench -B build/bench-native -DTESSIVAR_CORE_ONLY=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench-native --target parse_bench rw_copy -j "$jobs" >/dev/null

exec python3 bench/bench.py --build build/bench --native build/bench-native "$@"
