#!/usr/bin/env bash
# Windows x86-64: cross-compile the whole tree with mingw-w64 (dependencies
# built from Debian's source packages), then run the whole test suite under
# Wine. Everything it uses is installed, fetched or made here: packages,
# sources, the dependency prefix and the Wine prefix (all inside build-win/).
set -euo pipefail
cd "$(dirname "$0")/../.."

export DEBIAN_FRONTEND=noninteractive
t0=$SECONDS
apt-get update -qq
apt-get install -y -qq cmake ninja-build python3 dpkg-dev googletest \
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
  libz-mingw-w64-dev wine wine64 nasm binutils-mingw-w64-x86-64 > /dev/null
t_packages=$((SECONDS - t0))

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
build=build-win

t0=$SECONDS
VQ_JOBS=$jobs tools/windows/build_deps.sh "$build"
t_deps=$((SECONDS - t0))

t0=$SECONDS
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DVQ_WIN_DEPS_PREFIX="$PWD/$build/win-deps/prefix"
cmake --build "$build" -j"$jobs"
t_build=$((SECONDS - t0))

stop_wine() { WINEPREFIX="$PWD/$build/wine" wineserver -k 2> /dev/null || true; }
trap stop_wine EXIT

t0=$SECONDS
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
t_tests=$((SECONDS - t0))

# The same tests as the Linux build, by their whole names (every
# parameterized test prints its parameter in words).
if [ -f build/CTestTestfile.cmake ]; then
  names() {
    ctest --test-dir "$1" -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort
  }
  if names build | grep -- '-byte object <' > "$build/test-names.raw"; then
    echo "90-windows: test names that show a parameter's raw bytes (give its type a PrintTo):" >&2
    cat "$build/test-names.raw" >&2
    exit 1
  fi
  if ! diff <(names build) <(names "$build") > "$build/test-names.diff"; then
    echo "90-windows: the Windows build's tests differ from the Linux build's:" >&2
    cat "$build/test-names.diff" >&2
    exit 1
  fi
  echo "90-windows: $(names "$build" | wc -l) tests, the same names as the Linux build"
fi
echo "90-windows: packages ${t_packages} s, dependencies ${t_deps} s, build ${t_build} s, tests under Wine ${t_tests} s"
