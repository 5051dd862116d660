#!/usr/bin/env bash
# Builds kestrin~ and runs every test: unit tests on a stand-in host, then
# end-to-end runs in the real Pd, then the unit tests again under ASan and UBSan, then a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kestrin_need "${KESTRIN_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev libc++-dev libc++abi-dev valgrind
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DKESTRIN_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs" --target unit_tests realtime_tests analyze_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -L 'unit|tools'

# A short fuzzing run of each target from the seed corpus; scripts/fuzz.sh runs longer.
scripts/fuzz.sh "${KESTRIN_FUZZ_SECONDS:-30}"
