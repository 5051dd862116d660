#!/usr/bin/env bash
# Paced real time (pd -noaudio, no -batch) for two builds side by side: one
# kestrin~ each, timed by block_timer~, on pink noise analysed at W = 1024,
# 16384, 65536 and 131072, looping at the end-of-file bang; with steady
# controls, and with speed and pitch changed about every block (so that no
# frame can be made ahead). Both builds run at the same time, so that the
# machine's load falls on both alike. Measures only.
# Usage: paced_bench.sh BEFORE_BUILD AFTER_BUILD [SECONDS]  (each with bench/block_timer~)
# Prints a Markdown table. TIMER_DIR takes block_timer~ from there for both
# (BLOCK_TIMER_CPU=1: the audio thread's CPU time, see bench/block_timer.c).
set -euo pipefail
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
seconds=${3:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/kestrin-paced-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
ms=$((seconds * 1000))

sox -V1 -n -r 44100 -c 1 -b 16 "$work/pink.wav" synth $((seconds + 2)) pinknoise vol 0.5
for wv in "1024 4" "16384 4" "65536 2" "131072 1"; do
    set -- $wv
    "$after/kestrin-analyze" --window "$1" --overlap "$2" "$work/pink.wav" "$work/w$1.txt" >/dev/null
done

patch() {  # name file changing(0|1) times-file
    local name=$1 file=$2 changing=$3 times=$4
    {
        echo "#N canvas 0 0 600 400 12;"
        echo "#X obj 10 10 loadbang;"                                 # 0
        echo "#X msg 10 40 open $file \, bang;"                       # 1
        echo "#X obj 10 100 block_timer~ start k;"                    # 2
        echo "#X obj 10 130 kestrin~;"                                # 3
        echo "#X obj 10 160 block_timer~ stop k $times 100000000;"    # 4
        echo "#X obj 10 190 dac~;"                                    # 5
        echo "#X obj 100 160 t b;"                                    # 6
        echo "#X obj 300 10 loadbang;"                                # 7
        echo "#X obj 300 40 delay $ms;"                               # 8
        echo "#X obj 300 70 t b b;"                                   # 9
        echo "#X msg 300 100 \; pd quit;"                             # 10
        echo "#X msg 400 100 write;"                                  # 11
        echo "#X msg 300 130 \; pd dsp 1;"                            # 12
        # about one block apart: speed 0.5..1.5, pitch 0.75..1.75
        echo "#X obj 200 10 metro 1.4512;"                            # 13
        echo "#X obj 200 40 t b b;"                                   # 14
        echo "#X obj 200 70 random 1000;"                             # 15
        echo "#X obj 200 100 expr \$f1 / 1000 + 0.5;"                 # 16
        echo "#X obj 260 70 random 1000;"                             # 17
        echo "#X obj 260 100 expr \$f1 / 1000 + 0.75;"                # 18
        echo "#X connect 0 0 1 0;"
        echo "#X connect 1 0 3 0;"
        echo "#X connect 2 0 3 0;"
        echo "#X connect 3 0 4 0;"
        echo "#X connect 4 0 5 0;"
        echo "#X connect 3 1 6 0;"
        echo "#X connect 6 0 3 0;"
        echo "#X connect 7 0 8 0;"
        echo "#X connect 8 0 9 0;"
        echo "#X connect 9 0 10 0;"
        echo "#X connect 9 1 11 0;"
        echo "#X connect 11 0 4 0;"
        echo "#X connect 7 0 12 0;"
        if ((changing)); then
            echo "#X connect 7 0 13 0;"
            echo "#X connect 13 0 14 0;"
            echo "#X connect 14 0 15 0;"
            echo "#X connect 15 0 16 0;"
            echo "#X connect 16 0 3 1;"
            echo "#X connect 14 1 17 0;"
            echo "#X connect 17 0 18 0;"
            echo "#X connect 18 0 3 2;"
        fi
    } > "$work/$name.pd"
}

summary() {  # times file -> "p99.9 worst over blocks"
    [ -s "$1" ] || { echo "- - - 0"; return; }  # the run wrote nothing
    python3 - "$1" "$here" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from block_times import summary
s = summary(sys.argv[1])
print("%.0f %.0f %d %d" % (s["p999_us"], s["worst_us"], s["over"], s["blocks"]))
PY
}

echo "Paced real time, one kestrin~, $seconds s each, both builds at once, $(nproc) cores; µs, period 1451 µs:"
echo
echo "| W | controls | before: over period | before: p99.9 | before: worst | after: over period | after: p99.9 | after: worst |"
echo "|---|---|---|---|---|---|---|---|"
for w in 1024 16384 65536 131072; do
    for changing in 0 1; do
        row="| $w | $( ((changing)) && echo "speed, pitch every block" || echo steady) |"
        pids=()
        for b in before after; do
            dir=$before
            [ $b = after ] && dir=$after
            patch "$b$w$changing" "$work/w$w.txt" "$changing" "$work/$b$w$changing.times"
            # Each build its own claims on the cores, so that both get the same
            # share of workers whichever starts first.
            KESTRIN_CORES_FILE="$work/$b.cores" \
            pd -nogui -noaudio -noprefs -r 44100 -path "$dir" -path "${TIMER_DIR:-$dir/bench}" \
                -open "$work/$b$w$changing.pd" >"$work/$b.log" 2>&1 &
            pids+=($!)
        done
        # Pd's watchdog may stop a run on a machine with no core to spare:
        # the blocks timed until then still count.
        wait "${pids[@]}" || true
        for b in before after; do
            read -r p999 worst over blocks < <(summary "$work/$b$w$changing.times")
            row+=" $over of $blocks | $p999 | $worst |"
        done
        echo "$row"
    done
done
