#!/usr/bin/env bash
# Times faster than real time in pd -batch for two builds side by side, runs
# interleaved so that the machine's load hits both alike: one object at
# N 511, the same with KESTRIN_THREADS=0, 32 objects at N 511 playing
# together, one object at N 65535. Pink noise analysed at W 1024 (V 4) and
# W 131072 (V 1); every object loops its file through its end-of-file bang.
# Usage: batch_bench.sh BEFORE_BUILD AFTER_BUILD [SECONDS] [REPEATS]
# Environment: ROWS, a subset of "1 1t0 32 big" (all by default).
# Each run claims cores from a file of its own (KESTRIN_CORES_FILE), so that
# other Pd processes on the machine do not change its share between runs.
# Prints a Markdown table of medians (REPEATS runs; at most 3 for N 65535).
set -euo pipefail
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
seconds=${3:-60}
repeats=${4:-5}
rows=${ROWS:-1 1t0 32 big}
work=$(mktemp -d /tmp/kestrin-batch-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
ms=$((seconds * 1000))

sox -V1 -n -r 44100 -c 1 -b 16 "$work/pink.wav" synth 12 pinknoise vol 0.5
"$after/kestrin-analyze" --window 1024 --overlap 4 "$work/pink.wav" "$work/w1024.txt" >/dev/null
"$after/kestrin-analyze" --window 131072 --overlap 1 "$work/pink.wav" "$work/w131072.txt" >/dev/null

patch() {  # name file count
    local name=$1 file=$2 count=$3
    {
        echo "#N canvas 0 0 600 400 12;"
        echo "#X obj 10 10 loadbang;"
        echo "#X obj 300 10 loadbang;"
        echo "#X obj 300 40 delay $ms;"
        echo "#X msg 300 70 \; pd quit;"
        echo "#X msg 300 100 \; pd dsp 1;"
        echo "#X obj 10 400 dac~;"
        # objects 6 + 3i: open message, kestrin~, loop trigger
        for ((i = 0; i < count; i++)); do
            echo "#X msg 10 40 open $file \, bang;"
            echo "#X obj 10 70 kestrin~;"
            echo "#X obj 100 70 t b;"
        done
        echo "#X connect 1 0 2 0;"
        echo "#X connect 2 0 3 0;"
        echo "#X connect 1 0 4 0;"
        for ((i = 0; i < count; i++)); do
            local m=$((6 + 3 * i)) k=$((7 + 3 * i)) t=$((8 + 3 * i))
            echo "#X connect 0 0 $m 0;"
            echo "#X connect $m 0 $k 0;"
            echo "#X connect $k 1 $t 0;"
            echo "#X connect $t 0 $k 0;"
            echo "#X connect $k 0 5 0;"
            echo "#X connect $k 0 5 1;"
        done
    } > "$work/$name.pd"
}

. "$(dirname "$0")/pd_timing.sh"
run() {  # build, patch, then environment; prints wall seconds
    local build=$1 name=$2
    shift 2
    timed_pd "$work/log" KESTRIN_CORES_FILE="$work/cores" "$@" -- -path "$build" -open "$work/$name.pd"
}

speed() { awk -v s="$seconds" -v w="$1" 'BEGIN { printf "%.1f", s / w }'; }

patch one w1024.txt 1
patch many w1024.txt 32
patch big w131072.txt 1
w1024="$work/w1024.txt" w131072="$work/w131072.txt"
sed -i "s|open w1024.txt|open $w1024|; s|open w131072.txt|open $w131072|" "$work/one.pd" "$work/many.pd" "$work/big.pd"

echo "pd -batch, $seconds s of audio, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo
echo "| patch | before | after | after / before |"
echo "|---|---|---|---|"
for row in $rows; do
    case $row in
    1) name=one label="1 object, N 511" envs=KESTRIN_PD_BENCH=1 n=$repeats ;;
    1t0) name=one label="1 object, N 511, KESTRIN_THREADS=0" envs=KESTRIN_THREADS=0 n=$repeats ;;
    32) name=many label="32 objects, N 511" envs=KESTRIN_PD_BENCH=1 n=$repeats ;;
    big) name=big label="1 object, N 65535" envs=KESTRIN_PD_BENCH=1 n=$((repeats < 3 ? repeats : 3)) ;;
    esac
    b="" a=""
    for ((r = 0; r < n; r++)); do
        b+="$(run "$before" $name $envs) "
        a+="$(run "$after" $name $envs) "
    done
    mb=$(echo "$b" | tr ' ' '\n' | grep . | median)
    ma=$(echo "$a" | tr ' ' '\n' | grep . | median)
    echo "| $label ($n) | $(speed "$mb")× | $(speed "$ma")× | $(awk -v a="$ma" -v b="$mb" 'BEGIN { printf "%.2f", b / a }') |"
done
echo
echo "load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
