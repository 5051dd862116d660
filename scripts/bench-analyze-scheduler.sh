#!/usr/bin/env bash
# Whether [kestrin-analyze] leaves Pd's scheduler free: in real-time Pd
# (-nrt, no -batch) a [metro 1] is timed with [realtime] while a 10-minute
# array of pink noise is analysed, from the write message to the written
# file. Prints the longest gap between two metro ticks, in ms, and how many
# were over 5 ms, before the write (Pd alone) and during it.
#   scripts/bench-analyze-scheduler.sh [BUILD_DIR] [MINUTES]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kestrin_need "${KESTRIN_BUILD_PACKAGES[@]}" sox
build=${1:-build}
minutes=${2:-10}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target kestrin_analyze_external >/dev/null
build=$(cd "$build" && pwd)
work=$(mktemp -d /tmp/kestrin-scheduler-XXXXXX)
trap 'rm -rf "$work"' EXIT
sox -R -V1 -n -r 44100 -b 16 "$work/long.wav" synth $((minutes * 60)) pinknoise gain -12
# Phases: 1 s of Pd alone, then the write. Every gap is printed with its
# phase; the [soundfiler] read comes first, and the first tick after it is
# not counted. Without audio, Pd sleeps sleepgrain ms when idle (a quarter
# of its 25 ms advance by default, so gaps of 6 ms by itself): 1 ms here.
cat > "$work/run.pd" <<'PATCH'
#N canvas 0 0 600 500 12;
#X obj 10 10 loadbang;
#X obj 10 40 t b b;
#X msg 200 40 read -resize long.wav snd;
#X obj 200 70 soundfiler;
#X obj 400 10 table snd;
#X obj 10 100 metro 1;
#X obj 10 130 t b b;
#X obj 10 190 realtime;
#X obj 10 250 print gap;
#X obj 100 100 delay 1000;
#X obj 100 130 t b b;
#X msg 100 160 write long.txt snd;
#X obj 100 190 kestrin-analyze;
#X obj 100 220 print written;
#X obj 100 250 t b;
#X msg 100 280 \; pd quit;
#X obj 250 160 print phase;
#X connect 0 0 1 0;
#X connect 1 1 2 0;
#X connect 2 0 3 0;
#X connect 1 0 5 0;
#X connect 1 0 9 0;
#X connect 5 0 6 0;
#X connect 6 1 7 1;
#X connect 6 0 7 0;
#X connect 7 0 8 0;
#X connect 9 0 10 0;
#X connect 10 1 16 0;
#X connect 10 0 11 0;
#X connect 11 0 12 0;
#X connect 12 0 13 0;
#X connect 12 0 14 0;
#X connect 14 0 15 0;
PATCH
start=$(date +%s.%N)
(cd "$work" && pd -nogui -noaudio -nrt -sleepgrain 1 -stderr -noprefs -path "$build" -open run.pd) 2>&1 |
    awk -v start="$start" '
        BEGIN { phase = "alone" }
        /^phase: / { phase = "writing" }
        /^gap: / { if (!seen++) next; ms = $2; n[phase]++; if (ms > max[phase]) max[phase] = ms; if (ms > 5) over[phase]++ }
        /^written: / { written = $3 }
        END {
            for (p in n) printf "%s: %d ticks, longest gap %.2f ms, %d over 5 ms\n", p, n[p], max[p], over[p] + 0
            print (written != "" ? "written: " written : "not written")
        }'
printf 'wall time %.1f s for %d minutes of sound; nproc %s; %s\n' "$(echo "$(date +%s.%N) - $start" | bc -l)" \
    "$minutes" "$(nproc)" "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
