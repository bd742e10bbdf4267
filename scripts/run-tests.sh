#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then runs every test
# once more in a second build, ./build-asan, under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"

# The sanitizer build is unoptimised (it compiles far faster, and the checks
# lose nothing) and leaves out the benchmarks. Its suite runs as one process:
# under the sanitizers, starting a process per test costs more than the tests.
echo "run-tests.sh: the test suite under AddressSanitizer and UndefinedBehaviorSanitizer (./build-asan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DVELK_SANITIZE=ON -DVELK_BENCH=OFF | { grep -v '^-- ' || true; }
cmake --build build-asan -- -j"$(nproc)"
cd build-asan
ASAN_OPTIONS=detect_leaks=1:strict_init_order=1 UBSAN_OPTIONS=print_stacktrace=1 ./velk_tests --gtest_brief=1
