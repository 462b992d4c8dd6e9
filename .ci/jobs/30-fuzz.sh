#!/usr/bin/env bash
# Fuzzing: builds the libFuzzer targets under fuzz/ with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, writes the seed corpora, and runs every
# fuzz_* program of the build for a bounded time. Any crash, leak, timeout,
# out-of-memory or sanitizer report fails the job.
#
# Conventions for fuzz/<name>/ folders: executables named fuzz_* are run;
# executables named seed_* are run first with the corpus root as their only
# argument and write seeds into <root>/<fuzz target name>/. A target without
# seeds starts from an empty corpus.
set -euo pipefail
cd "$(dirname "$0")/../.."

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq clang libclang-rt-dev > /dev/null

seconds=${VQ_FUZZ_SECONDS:-60}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVQ_FUZZ=ON -DVQ_SANITIZE=ON -DVQ_BUILD_TESTS=OFF -DVQ_BUILD_BENCH=OFF
cmake --build build-fuzz -j"$jobs"

corpus=build-fuzz/corpus
work=build-fuzz/fuzz-work
rm -rf "$corpus" "$work"
mkdir -p "$corpus" "$work"
while IFS= read -r seed; do
  echo "== seeds: $seed"
  "$seed" "$corpus"
done < <(find build-fuzz -type f -name 'seed_*' -perm -u+x -not -path '*/CMakeFiles/*' | sort)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

targets=$(find build-fuzz -type f -name 'fuzz_*' -perm -u+x -not -path '*/CMakeFiles/*' | sort)
if [ -z "$targets" ]; then
  echo "no fuzz targets were built" >&2
  exit 1
fi
failed=0
for target in $targets; do
  name=$(basename "$target")
  mkdir -p "$work/$name" "$corpus/$name"
  echo "== $name for ${seconds}s"
  # The seeds are read-only input; new inputs go to the work folder, crash
  # reproducers next to it. stdout and stderr of the code under test are
  # closed (libFuzzer and the sanitizers keep reporting).
  if ! (cd "$work" && "../../$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 \
          -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$name-" \
          "$name" "../corpus/$name") > "$work/$name.log" 2>&1; then
    echo "!! $name failed:" >&2
    tail -n 60 "$work/$name.log" >&2
    failed=1
    continue
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$name.log" || true
done
exit "$failed"
