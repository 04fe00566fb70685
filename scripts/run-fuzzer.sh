#!/usr/bin/env bash
# Runs one libFuzzer program for a bounded time. Usage:
#   scripts/run-fuzzer.sh PROGRAM SECONDS WORK_DIR [SEED_DIR]
# New inputs go to WORK_DIR/corpus; the seeds (kept in the repository) are only read, and every
# one of them runs first, so a past crash kept there is checked again. A crash, a hang (10 s for
# one input) or an allocation past 2 GB fails the run and leaves the input in WORK_DIR/artifacts.
set -euo pipefail
prog=$1
seconds=$2
work=$3
seeds=${4:-}
mkdir -p "$work/corpus" "$work/artifacts"
dirs=("$work/corpus")
[ -n "$seeds" ] && [ -d "$seeds" ] && dirs+=("$seeds")
exec "$prog" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${dirs[@]}"
