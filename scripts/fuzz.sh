#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) in build-fuzz/ and runs every one of them side
# by side for SECONDS each (default 60). Usage: scripts/fuzz.sh [SECONDS] [ctest -R regex]
# A finding fails the run; its input is under build-fuzz/<component>/fuzz-work/<target>/short/artifacts.
# Longer runs: ctest --test-dir build-fuzz -L soak (KELVARIN_FUZZ_SOAK_SECONDS each).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
filter=${2:-}
build="$root/build-fuzz"
cxx=${KELVARIN_FUZZ_CXX:-clang++-16}
cc=${KELVARIN_FUZZ_CC:-clang-16}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" "${launcher[@]}" \
  -DKELVARIN_FUZZ=ON -DKELVARIN_BENCH=OFF -DKELVARIN_FUZZ_SECONDS="$seconds" -DKELVARIN_COMPONENTS= >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzzers
# One fuzzer per core: the whole stage takes about SECONDS plus start-up.
args=(--test-dir "$build" -j "$(nproc)" --output-on-failure -L fuzz -LE soak)
[ -n "$filter" ] && args+=(-R "$filter")
ctest "${args[@]}"
