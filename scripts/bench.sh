#!/usr/bin/env bash
# Builds kestrin~ for speed and prints a table of medians and ratios: the
# Google Benchmark runs in bench/ (signal routine paths, frame reader, worst
# block) and the real-host runs of bench/pd_bench.sh (kestrin~ fast, forced
# plain, and a vanilla-Pd bank), then the worker pool's real-time tables of
# bench/realtime_bench.sh, then bench/disk_bench.sh (real time with a slow
# disk), then bench/memory_bench.sh (resident memory in Pd). Measures only;
# asserts nothing.
# Environment: BUILD_DIR (default build-bench), PD_SECONDS (60), PD_REPEATS (3),
# BENCH_REPEATS (5), RT_SECONDS (10), XRT_REPEATS (3), DISK_SECONDS (20), DISK_REPEATS (1),
# MEMORY_BASE (another build's folder, whose memory is shown beside this one's).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kestrin_need "${KESTRIN_BUILD_PACKAGES[@]}" libbenchmark-dev python3 strace sox
build=${BUILD_DIR:-build-bench}
seconds=${PD_SECONDS:-60}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRIN_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target kestrin_bench kestrin_external block_timer \
    kestrin-analyze >/dev/null

out=$(mktemp -d /tmp/kestrin-bench-XXXXXX)
trap 'rm -rf "$out"' EXIT
"$build/bench/kestrin_bench" --benchmark_repetitions="${BENCH_REPEATS:-5}" \
    --benchmark_report_aggregates_only=true --benchmark_out="$out/gb.json" \
    --benchmark_out_format=json >&2
bench/pd_bench.sh "$build" "$seconds" "${PD_REPEATS:-3}" > "$out/pd.txt"
bench/realtime_bench.sh "$build" "${RT_SECONDS:-10}" > "$out/rt.md"

echo
echo "$(date -u +%Y-%m-%d), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')," \
    "$(nproc) cores, $(grep -q avx2 /proc/cpuinfo && echo AVX2 || echo no AVX2)"
echo
python3 bench/report.py "$out/gb.json" "$out/pd.txt" "$seconds"
cat "$out/rt.md"

echo
echo "Real time (pd -nogui -noaudio), every read() of the file delayed 5 ms by strace:"
echo
bench/disk_bench.sh "$build" "${DISK_SECONDS:-20}" "${DISK_REPEATS:-1}"

echo
echo "Resident memory in Pd (paced, pd -nogui -noaudio), above an idle Pd:"
echo
bench/memory_bench.sh "$build" ${MEMORY_BASE:+"$MEMORY_BASE"}
