#!/usr/bin/env bash
# Configures and builds into ./build (Release with debug info): every target,
# or only the targets named as arguments (e.g. `scripts/build.sh velk-pipeline`).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if [ ! -f build/build.ninja ]; then
  echo "build.sh: configuring ./build"
  # CMake's routine "-- ..." status lines are dropped; warnings and errors
  # (on standard error, and anything else it prints) stay visible.
  # Debug information as line tables only (-g1): backtraces keep files and
  # lines, and a clean build takes about a quarter less time than with -g.
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" |
    { grep -v '^-- ' || true; }
fi
targets=()
if [ $# -gt 0 ]; then targets=(--target "$@"); fi
cmake --build build "${targets[@]}" -- -j"$(nproc)"
