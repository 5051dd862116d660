#!/usr/bin/env bash
# Renders audio in the real Pd (-batch, as fast as it goes) with 511 partials
# and prints the wall time of each run: kestrin~ on its chosen path, the same
# build forced to the plain path, and a vanilla-Pd bank of 511 [tabosc4~]
# voices under [line~] ramps retargeted every 256 samples, in a [clone].
# Usage: pd_bench.sh BUILD_DIR [SECONDS] [REPEATS]
# Prints one line per kind: name, median wall seconds, times faster than real time.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
repeats=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/kestrin-pd-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

# 200 frames of W 1024, V 4: 511 partials, hop 256; the object loops it.
awk -v seed=5 'BEGIN {
    srand(seed); print "1024 4";
    for (f = 0; f < 200; f++) {
        line = "";
        for (k = 0; k < 511; k++) line = line sprintf("%.6g ", rand() * 0.01);
        for (k = 0; k < 511; k++) line = line sprintf("%.6g ", 20 + rand() * 14980);
        print line;
    }
}' > "$work/bank.txt"

ms=$((seconds * 1000))
# Every patch switches DSP on and quits after the given stretch of logical time.
footer="#X obj 300 10 loadbang;
#X obj 300 40 delay $ms;
#X msg 300 70 \; pd quit;
#X msg 300 100 \; pd dsp 1;"

cat > "$work/kestrin.pd" <<PATCH
#N canvas 0 0 600 400 12;
#X obj 10 10 loadbang;
#X msg 10 40 open $work/bank.txt \, bang;
#X obj 10 100 kestrin~;
#X obj 10 140 dac~;
#X obj 100 140 t b;
$footer
#X connect 0 0 1 0;
#X connect 1 0 2 0;
#X connect 2 0 3 0;
#X connect 2 0 3 1;
#X connect 2 1 4 0;
#X connect 4 0 2 0;
#X connect 5 0 6 0;
#X connect 6 0 7 0;
#X connect 5 0 8 0;
PATCH

# One voice: on every tick a new frequency and a new amplitude target,
# reached by a ramp over one hop (256 samples at 44.1 kHz).
cat > "$work/voice.pd" <<'PATCH'
#N canvas 0 0 600 400 12;
#X obj 10 10 r kestrin-bench-tick;
#X obj 10 40 t b b;
#X obj 10 70 random 1000;
#X obj 10 100 / 100000;
#X msg 10 130 \$1 5.805;
#X obj 10 160 line~;
#X obj 150 70 random 14980;
#X obj 150 100 + 20;
#X obj 150 160 tabosc4~ kestrin-bench-sine;
#X obj 10 200 *~;
#X obj 10 230 outlet~;
#X obj 300 10 loadbang;
#X obj 300 40 f \$1;
#X msg 300 70 seed \$1;
#X connect 0 0 1 0;
#X connect 1 0 2 0;
#X connect 1 1 6 0;
#X connect 2 0 3 0;
#X connect 3 0 4 0;
#X connect 4 0 5 0;
#X connect 5 0 9 0;
#X connect 6 0 7 0;
#X connect 7 0 8 0;
#X connect 8 0 9 1;
#X connect 9 0 10 0;
#X connect 11 0 12 0;
#X connect 12 0 13 0;
#X connect 13 0 2 0;
#X connect 13 0 6 0;
PATCH

cat > "$work/vanilla.pd" <<PATCH
#N canvas 0 0 600 400 12;
#X obj 10 10 loadbang;
#X msg 10 40 \; kestrin-bench-sine sinesum 1024 1;
#X obj 10 70 table kestrin-bench-sine 1027;
#X obj 150 40 metro 5.80499;
#X obj 150 70 s kestrin-bench-tick;
#X obj 10 100 clone -s 1 voice 511;
#X obj 10 140 dac~;
$footer
#X connect 0 0 1 0;
#X connect 0 0 3 0;
#X connect 3 0 4 0;
#X connect 5 0 6 0;
#X connect 5 0 6 1;
#X connect 7 0 8 0;
#X connect 8 0 9 0;
#X connect 7 0 10 0;
PATCH

. "$here/pd_timing.sh"
run() {  # name, then environment for pd; prints wall seconds
    local patch=$1
    shift
    timed_pd "$work/log" "$@" -- -path "$build" -path "$work" -open "$work/$patch"
}

declare -A times
for ((i = 0; i < repeats; i++)); do  # interleaved, so load changes hit all alike
    times[fast]+="$(run kestrin.pd KESTRIN_PD_BENCH=1) "
    times[plain]+="$(run kestrin.pd KESTRIN_KERNEL=plain) "
    times[vanilla]+="$(run vanilla.pd KESTRIN_PD_BENCH=1) "
done
for name in fast plain vanilla; do
    m=$(echo "${times[$name]}" | tr ' ' '\n' | grep . | median)
    echo "$name $m $(awk -v s="$seconds" -v m="$m" 'BEGIN { printf "%.1f", s / m }')"
done
