#!/usr/bin/env bash
# ThreadSanitizer: builds the threaded test programs (target vq_thread_tests:
# the matting wrappers, the matting frame and its worker hand-off, and any
# other program whose tests carry the label "threads") with -fsanitize=thread
# and runs every test labelled "threads". Any report fails the job.
set -euo pipefail
cd "$(dirname "$0")/../.."

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq build-essential cmake pkg-config python3 python3-numpy opencv-doc \
  libpng-dev zlib1g-dev libturbojpeg0-dev libyuv-dev libgtest-dev > /dev/null

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_TSAN=ON -DVQ_BUILD_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target vq_thread_tests

reports="$PWD/build-tsan/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# halt_on_error ends a test program at its first report (non-zero exit);
# log_path keeps every report so that none can pass unnoticed.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$reports/tsan" \
  ctest --test-dir build-tsan -L threads --output-on-failure -j"$jobs" --timeout 900
if compgen -G "$reports/tsan*" > /dev/null; then
  echo "ThreadSanitizer reports:"
  cat "$reports"/tsan*
  exit 1
fi
