#!/usr/bin/env bash
# Background replacement under ThreadSanitizer: colour, picture and frame
# calls from several threads share the background and the decoded picture.
# Reuses the ThreadSanitizer build of 20-tsan.sh (same options).
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_TSAN=ON -DVQ_BUILD_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target segment_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ./build-tsan/tests/segment/segment_tests \
  --gtest_filter='BackgroundReplace.*:Pictures.*:*PictureRotation*' --gtest_repeat=3 > build-tsan/segment_tsan.log 2>&1 ||
  { tail -n 80 build-tsan/segment_tsan.log >&2; exit 1; }
grep -E '^\[  PASSED  \]' build-tsan/segment_tsan.log | tail -n 1
