#!/usr/bin/env bash
# Real-time Pd (-nogui -noaudio, not -batch: wall-clock pace) playing 20 s of
# pink noise analysed at W 1024, 16384 and 131072 (V 4), with every read() of
# the analysis file delayed 5 ms by strace, as a slow disk behaves; then the
# same under strace without the delay, and with no strace; and Pd's own
# [readsf~] on a WAV of the same noise with the delay. block_timer~ times
# each block around the object; kestrin~ counts its waits for the disk.
# Usage: disk_bench.sh BUILD_DIR [SECONDS] [REPEATS]   (BUILD_DIR built with
# KESTRIN_BENCH, for bench/block_timer~). Prints a Markdown table of medians.
# ONLY=REGEX runs only the cases whose name matches; KEEP=1 keeps the files;
# BASE_BUILD=DIR adds rows for another build's kestrin~ (e.g. before the read-ahead).
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-20}
repeats=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/kestrin-disk-bench-XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
ms=$((seconds * 1000))
blocks=$((seconds * 44100 / 64 + 100))

sox -q -n -r 44100 -b 16 -c 1 "$work/noise.wav" synth $((seconds + 2)) pinknoise vol 0.5
for w in 1024 16384 131072; do
    "$build/kestrin-analyze" --window $w --overlap 4 --floor none "$work/noise.wav" "$work/w$w.txt" 2>/dev/null
done
# The files just written are still being written back: a first run read them
# while that went on and the read-ahead once waited 1.7 s for its reads.
sync

# The object under test in a subpatch between two timers; cleared at the end,
# so that the timer writes its file and kestrin~ its count of waits.
patch() {  # kind (kestrin|readsf), file, timings out
    # readsf~ takes no signal: made before the start timer, Pd runs it after it
    # (Pd sorts from the last object made).
    local player open wire=""
    if [ "$1" = kestrin ]; then
        player="kestrin~"
        open="open $2 \\; go bang"
        wire="#X connect 2 0 1 0;"
    else
        player="readsf~"
        open="open $2 \\; go 1"
    fi
    cat <<PATCH
#N canvas 0 0 600 400 12;
#X obj 10 10 loadbang;
#X obj 10 40 t b b b;
#X obj 10 70 delay $ms;
#X msg 10 100 \; pd-box clear \; pd quit;
#X msg 150 70 \; pd dsp 1;
#X msg 300 70 \; go $open;
#N canvas 0 0 400 300 box 0;
#X obj 10 40 r go;
#X obj 10 70 $player;
#X obj 10 10 block_timer~ start t;
#X obj 10 100 block_timer~ stop t $3 $blocks;
$wire
#X connect 0 0 1 0;
#X connect 1 0 3 0;
#X restore 10 130 pd box;
#X connect 0 0 1 0;
#X connect 1 0 2 0;
#X connect 1 1 4 0;
#X connect 1 2 5 0;
#X connect 2 0 3 0;
PATCH
}

run() {  # kind, file, delay (yes|traced|no), repeat, external dir, case number; prints: over worst_ms wall_s waits blocks
    local kind=$1 file=$2 delay=$3 times=$work/times-$6-$4 ext=$5
    rm -f "$work/waits"
    patch "$kind" "$file" "$times" > "$work/run.pd"
    local wrap=()
    [ "$delay" = traced ] && wrap=(strace -f -o /dev/null -e trace=read -P "$file")
    [ "$delay" = yes ] && wrap=(strace -f -o /dev/null -e trace=read -e inject=read:delay_enter=5000 -P "$file")
    local t0 t1
    t0=$(date +%s.%N)
    env KESTRIN_WAIT_LOG="$work/waits" "${wrap[@]}" pd -nogui -noaudio -noprefs -r 44100 \
        -path "$ext" -path "$build/bench" -open "$work/run.pd" >"$work/log" 2>&1
    t1=$(date +%s.%N)
    if grep -qi 'error\|couldn.t create' "$work/log"; then
        echo "pd reported: $(head -3 "$work/log")" >&2
        return 1
    fi
    python3 - "$times" "$t0" "$t1" "$work/waits" <<'PY'
import os, sys
durs = [int(l.split()[1]) / 1e6 for l in open(sys.argv[1]) if l.strip()]
period = 64 / 44100 * 1e3
waits = open(sys.argv[4]).read().split()[1] if os.path.exists(sys.argv[4]) else "-"
print(sum(d > period for d in durs), "%.2f" % max(durs), "%.1f" % (float(sys.argv[3]) - float(sys.argv[2])),
      waits, len(durs))
PY
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

cases=()
for w in 1024 16384 131072; do
    cases+=("kestrin~, W $w, reads delayed 5 ms|kestrin|$work/w$w.txt|yes|$build")
    [ -n "${BASE_BUILD:-}" ] &&
        cases+=("kestrin~ before the read-ahead, W $w, reads delayed 5 ms|kestrin|$work/w$w.txt|yes|$(cd "$BASE_BUILD" && pwd)")
    cases+=("kestrin~, W $w, under strace, no delay|kestrin|$work/w$w.txt|traced|$build")
    cases+=("kestrin~, W $w, no strace|kestrin|$work/w$w.txt|no|$build")
done
cases+=("Pd's own [readsf~] on a WAV, reads delayed 5 ms|readsf|$work/noise.wav|yes|$build")

echo "| case | blocks over the 1.451 ms period in $seconds s | worst block | $seconds s of audio took | waits |"
echo "|---|---|---|---|---|"
for n in "${!cases[@]}"; do
    IFS='|' read -r name kind file delay ext <<<"${cases[$n]}"
    [[ "$name" =~ ${ONLY:-.} ]] || continue
    : > "$work/results"
    for ((i = 0; i < repeats; i++)); do
        run "$kind" "$file" "$delay" "$i" "$ext" "$n" >> "$work/results"
    done
    col() { awk -v c="$1" '{ print $c }' "$work/results" | median; }
    total=$(awk '{ print $5 }' "$work/results" | median)
    waits=$(awk '{ print $4 }' "$work/results" | sort -g | tail -1)  # the most
    [ "$waits" = - ] && waits="—"
    echo "| $name | $(col 1) of $total | $(col 2) ms | $(col 3) s | $waits |"
done
