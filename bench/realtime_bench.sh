#!/usr/bin/env bash
# Real-time figures of the worker pool in the real Pd: block times around one
# kestrin~ (block_timer~ before and after it) for pink noise analysed at
# W = 1024, 16384, 65536 and 131072, in pd -batch and paced in real time; and
# times faster than real time for 1 and 32 objects at N = 511 and 1 object at
# N = 65535. Each with the pool off (KESTRIN_THREADS=0) and as it comes
# (KESTRIN_THREADS unset). Measures only.
# Usage: realtime_bench.sh BUILD_DIR [SECONDS]   (BUILD_DIR has bench/block_timer~)
# Environment: XRT_REPEATS (3). Prints Markdown tables.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/kestrin-rt-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
ms=$((seconds * 1000))

sox -V1 -n -r 44100 -c 1 -b 16 "$work/pink.wav" synth $((seconds + 2)) pinknoise vol 0.5
for wv in "1024 4" "16384 4" "65536 2" "131072 1"; do
    set -- $wv
    "$build/kestrin-analyze" --window "$1" --overlap "$2" "$work/pink.wav" "$work/w$1.txt" >/dev/null
done

# N objects on FILE, looping it; the first is timed when TIMED is 1.
patch() {  # name file count timed
    local name=$1 file=$2 count=$3 timed=$4
    {
        echo "#N canvas 0 0 600 400 12;"
        echo "#X obj 10 10 loadbang;"
        echo "#X obj 300 10 loadbang;"
        echo "#X obj 300 40 delay $ms;"
        echo "#X obj 300 70 t b b;"
        echo "#X msg 300 100 \; pd quit;"
        echo "#X msg 300 130 \; pd dsp 1;"
        echo "#X obj 10 400 dac~;"
        echo "#X msg 400 100 write;"
        echo "#X obj 10 300 block_timer~ start k;"
        echo "#X obj 10 350 block_timer~ stop k $work/$name.times 10000000;"
        # objects 10 + 3i: open message, kestrin~, loop trigger
        for ((i = 0; i < count; i++)); do
            echo "#X msg 10 40 open $file \, bang;"
            echo "#X obj 10 70 kestrin~;"
            echo "#X obj 100 70 t b;"
        done
        echo "#X connect 1 0 2 0;"
        echo "#X connect 2 0 3 0;"
        echo "#X connect 3 0 4 0;"
        echo "#X connect 1 0 5 0;"
        echo "#X connect 3 1 7 0;"
        echo "#X connect 7 0 9 0;"
        echo "#X connect 9 0 6 0;"
        echo "#X connect 9 0 6 1;"
        for ((i = 0; i < count; i++)); do
            local m=$((10 + 3 * i)) k=$((11 + 3 * i)) t=$((12 + 3 * i))
            echo "#X connect 0 0 $m 0;"
            echo "#X connect $m 0 $k 0;"
            echo "#X connect $k 1 $t 0;"
            echo "#X connect $t 0 $k 0;"
            if ((i == 0 && timed)); then
                echo "#X connect 8 0 $k 0;"
                echo "#X connect $k 0 9 0;"
            else
                echo "#X connect $k 0 6 0;"
            fi
        done
    } > "$work/$name.pd"
}

run() {  # mode (batch or paced), patch, then environment; prints wall seconds
    local mode=$1 name=$2
    shift 2
    local t0 t1 flags=(-nogui -noaudio -noprefs -r 44100)
    [ "$mode" = batch ] && flags+=(-batch)
    t0=$(date +%s.%N)
    env "$@" pd "${flags[@]}" -path "$build" -path "$build/bench" -open "$work/$name.pd" >"$work/log" 2>&1
    t1=$(date +%s.%N)
    if grep -qi 'error\|couldn.t create' "$work/log"; then
        echo "pd reported: $(head -3 "$work/log")" >&2
        return 1
    fi
    echo "$t0 $t1" | awk '{ printf "%.3f\n", $2 - $1 }'
}

summary() {  # times file -> "median p99 worst over blocks"
    python3 - "$1" "$here" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from block_times import summary
s = summary(sys.argv[1])
print("%.0f %.0f %.0f %d %d" % (s["median_us"], s["p99_us"], s["worst_us"], s["over"], s["blocks"]))
PY
}

pool_env() {  # off|on -> environment for pd
    if [ "$1" = off ]; then echo KESTRIN_THREADS=0; else echo KESTRIN_PD_BENCH=1; fi
}

for mode in batch paced; do
    echo
    if [ "$mode" = batch ]; then
        echo "Block times of one kestrin~ in pd -batch (as fast as it goes), $seconds s of audio, $(nproc) cores, µs:"
    else
        echo "Block times of one kestrin~ paced in real time (pd -noaudio, no -batch), $seconds s, µs:"
    fi
    echo
    echo "| W, V | N | pool | median | p99 | worst | blocks over 1451 µs | ×-real-time |"
    echo "|---|---|---|---|---|---|---|---|"
    for wv in "1024 4" "16384 4" "65536 2" "131072 1"; do
        set -- $wv
        patch "t$1" "$work/w$1.txt" 1 1
        for pool in off on; do
            wall=$(run "$mode" "t$1" "$(pool_env $pool)")
            read -r med p99 worst over blocks < <(summary "$work/t$1.times")
            speed=$(awk -v s="$seconds" -v w="$wall" 'BEGIN { printf "%.1f", s / w }')
            [ "$mode" = paced ] && speed=-
            echo "| $1, $2 | $(($1 / 2 - 1)) | $pool | $med | $p99 | $worst | $over of $blocks | $speed |"
        done
    done
done

echo
echo "Times faster than real time, pd -batch, $seconds s of audio (median of ${XRT_REPEATS:-3}; 1 run at N = 65535):"
echo
echo "| patch | pool off | pool on |"
echo "|---|---|---|"
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for run in "1 1024 ${XRT_REPEATS:-3}" "32 1024 ${XRT_REPEATS:-3}" "1 131072 1"; do
    set -- $run
    patch "x$1_$2" "$work/w$2.txt" "$1" 0
    row="| $1 object$([ "$1" = 1 ] || echo s), N = $(($2 / 2 - 1)) |"
    for pool in off on; do
        w=$(for ((r = 0; r < $3; r++)); do run batch "x$1_$2" "$(pool_env $pool)"; done | median)
        row+=" $(awk -v s="$seconds" -v w="$w" 'BEGIN { printf "%.1f", s / w }')× |"
    done
    echo "$row"
done
