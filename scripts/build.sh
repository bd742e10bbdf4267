#!/usr/bin/env bash
# Configures and builds into ./build (Release, -O3, with line tables): every
# target, or only the targets named as arguments (e.g. `scripts/build.sh velk-pipeline`).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# A folder configured otherwise before (an older RelWithDebInfo one) is
# configured again.
if [ ! -f build/build.ninja ] || ! grep -qs '^CMAKE_BUILD_TYPE:STRING=Release$' build/CMakeCache.txt; then
  echo "build.sh: configuring ./build"
  # CMake's routine "-- ..." status lines are dropped; warnings and errors
  # (on standard error, and anything else it prints) stay visible.
  # Release, as a consumer builds it, so that the libraries are compiled once
  # with the optimisation whose false warnings a consumer would meet (-O3
  # costs about 5% more compile time than -O2). Debug information as line
  # tables only (-g1): backtraces keep files and lines, and a clean build
  # takes about a quarter less time than with -g.
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -g1 -DNDEBUG" |
    { grep -v '^-- ' || true; }
fi
targets=()
if [ $# -gt 0 ]; then targets=(--target "$@"); fi
cmake --build build "${targets[@]}" -- -j"$(nproc)"
