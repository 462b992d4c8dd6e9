#!/bin/sh
# Times the engine benchmark natively and under Wine in one run, alternating
# the two so that both see the same machine load.
#
#   tools/windows/bench_native_and_wine.sh [LINUX_BUILD [WINDOWS_BUILD [FILTER [ROUNDS]]]]
#
# Defaults: build, build-win, InferMask, 3 rounds of 5 repetitions; the
# medians are printed.
set -eu
cd "$(dirname "$0")/../.."
linux="${1:-build}"
win="${2:-build-win}"
filter="${3:-InferMask}"
rounds="${4:-3}"
args="--benchmark_filter=$filter --benchmark_repetitions=5 --benchmark_report_aggregates_only=true"
i=1
while [ "$i" -le "$rounds" ]; do
  echo "== native, round $i"
  # shellcheck disable=SC2086
  "$linux/bench/engine/engine_bench" $args 2>&1 | grep median
  echo "== Wine, round $i"
  # shellcheck disable=SC2086
  tools/windows/wine-run.sh "$win/wine" "$win/bin/engine_bench.exe" $args 2>&1 | grep median
  i=$((i + 1))
done
