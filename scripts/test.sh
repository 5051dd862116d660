#!/usr/bin/env bash
# Builds kestrin~ and runs every test: unit tests on a stand-in host, then
# end-to-end runs in the real Pd and four Pd instances at once in a libpd host, then the
# unit tests again under ASan and UBSan, and with the four instances under ThreadSanitizer,
# then real-time runs with a slow disk, then a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
. scripts/cross-pd.sh
kestrin_need "${KESTRIN_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev libc++-dev libc++abi-dev valgrind strace \
    dpkg-dev debian-archive-keyring
jobs=$(nproc)

# Pd's source package, for the tests' own host of several Pd instances (libpd).
kestrin_pd_source build-libpd
libpd=(-DKESTRIN_LIBPD_SOURCE="$PWD/build-libpd/pd-source")

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKESTRIN_SLOW_TESTS=ON "${libpd[@]}" >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" -LE slow

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DKESTRIN_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs" --target unit_tests realtime_tests analyze_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -L 'unit|tools'

# The unit tests again under ThreadSanitizer: the worker pool, the read-ahead's thread
# and the objects that use them (realtime_tests replaces the allocator, which TSan owns);
# and the four Pd instances at once, libpd built with TSan too (pd -batch, which
# they are compared with, loads build/'s external).
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DKESTRIN_TSAN=ON "${libpd[@]}" -DKESTRIN_REFERENCE_DIR="$PWD/build" >/dev/null
cmake --build build-tsan -j "$jobs" --target unit_tests instances_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L 'unit|instances'

# Real time in the real Pd with a slow disk: 20 s runs, one at a time.
ctest --test-dir build --output-on-failure -L slow

# A short fuzzing run of each target from the seed corpus; scripts/fuzz.sh runs longer.
scripts/fuzz.sh "${KESTRIN_FUZZ_SECONDS:-30}"
