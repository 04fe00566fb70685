#!/usr/bin/env bash
# The whole test suite from a clean clone: dependencies, npm test peers, build, ctest.
# KELVARIN_SANITIZE=1 runs it under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
if [ "${KELVARIN_SANITIZE:-0}" = 1 ]; then
  build="$root/build-asan"
  bash scripts/build.sh "$build" -DKELVARIN_SANITIZE=ON -DKELVARIN_BENCH=OFF
else
  build="$root/build"
  bash scripts/build.sh "$build"
fi
# Soak tests carry the label "soak" and stay out of the default run.
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 900 -LE soak

# The EVM and its tests (Ethereum's state tests among them) under AddressSanitizer, with frames
# kept alive after return so that anything still pointing into a returned call frame is caught.
# Only the chain library and the EVM are built, with line tables only, to keep it small and quick.
evm_asan="$root/build-evm-asan"
cmake -S "$root" -B "$evm_asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DKELVARIN_SANITIZE=ON -DKELVARIN_BENCH=OFF -DKELVARIN_COMPONENTS=kelvarin-evm >/dev/null
cmake --build "$evm_asan" -j "$(nproc)"
ASAN_OPTIONS=detect_stack_use_after_return=1 \
  ctest --test-dir "$evm_asan" -j "$(nproc)" --output-on-failure --timeout 900 -LE soak

# Every parser of outside bytes under libFuzzer for a minute each, all side by side
# (KELVARIN_FUZZ_SECONDS=0 skips the stage).
if [ "${KELVARIN_FUZZ_SECONDS:-60}" != 0 ]; then
  bash scripts/fuzz.sh "${KELVARIN_FUZZ_SECONDS:-60}"
fi
