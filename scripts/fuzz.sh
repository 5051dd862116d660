#!/usr/bin/env bash
# Runs each libFuzzer target for SECONDS (default 600) on every core, from the
# seed corpus in fuzz/corpus/, under ASan and UBSan. Prints the executions done
# per target and exits non-zero on any finding (kept in build-fuzz/findings/).
#   scripts/fuzz.sh [SECONDS]      KESTRIN_FUZZ_JOBS=N sets the parallel workers.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kestrin_need "${KESTRIN_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev
seconds=${1:-600}
jobs=${KESTRIN_FUZZ_JOBS:-$(nproc)}
build=${KESTRIN_FUZZ_BUILD:-build-fuzz}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_COMPILER=clang -DKESTRIN_SANITIZE=ON -DKESTRIN_FUZZ=ON -DKESTRIN_TESTS=OFF \
    -DKESTRIN_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_reader fuzz_object >/dev/null

status=0
for target in fuzz_reader fuzz_object; do
    work="$build/fuzz-work/$target"
    findings="$build/findings/$target"
    rm -rf "$findings"
    mkdir -p "$work" "$findings"
    log="$build/$target.log"
    dict=()
    [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
    # The corpus grows in the build tree; the seeds in the repo stay as they are.
    failed=0
    if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$build/fuzz/$target" "${dict[@]}" \
        -fork="$jobs" -max_total_time="$seconds" -max_len=4096 -timeout=30 -rss_limit_mb=4096 \
        -artifact_prefix="$findings/" "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
        failed=1
    fi
    execs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
    echo "$target: ${execs:-0} executions in ${seconds} s on $jobs workers"
    # Inputs that were merely slow on a busy machine are kept too, but are no fault.
    if ls "$findings" | grep -qE '^(crash|leak|timeout|oom)-'; then
        echo "$target: FINDINGS in $findings (log $log):" >&2
        ls "$findings" >&2
        grep -E 'ERROR|SUMMARY|runtime error' "$log" | head -5 >&2 || true
        status=1
    elif [ "$failed" -ne 0 ]; then
        echo "$target: the fuzzer failed, see $log" >&2
        status=1
    fi
done
exit $status
