#!/usr/bin/env bash
# Measures kestrin-analyze's settings on five kinds of sound: how close
# kestrin~ plays each back to the original (the waveform difference in dB),
# how big the analysis file is, and what kestrin~ costs per second of sound.
#   scripts/measure-defaults.sh [BUILD_DIR]
# KESTRIN_SETTINGS lists the settings tried, one "W V FLOOR" each ("-" for no
# floor); KESTRIN_CPU_SECONDS and KESTRIN_CPU_REPEATS size the timing runs
# (0 repeats leaves them out). KESTRIN_PER_SOUND=1 adds each sound's file size.
# Prints a Markdown table: one row per setting, the difference per sound, the
# file size per second of sound and the playback cost, medians of the repeats.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kestrin_need "${KESTRIN_BUILD_PACKAGES[@]}" sox espeak-ng puredata-doc bc
build=${1:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target kestrin_external kestrin-analyze >/dev/null
build=$(cd "$build" && pwd)
settings=${KESTRIN_SETTINGS:-"1024 4 -
1024 8 -
1024 8 -80
2048 4 -
2048 8 -
2048 8 -90
2048 8 -80
2048 8 -70
2048 16 -
2048 16 -80
4096 4 -
4096 8 -
4096 8 -80"}
cpu_seconds=${KESTRIN_CPU_SECONDS:-10}
cpu_repeats=${KESTRIN_CPU_REPEATS:-5}
rate=44100
work=$(mktemp -d /tmp/kestrin-measure-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The sounds, all mono at 44.1 kHz. sox -R makes the same noise and dither
# on every run, so the table comes out the same.
sox() { command sox -R "$@"; }
voice=/usr/share/puredata/doc/sound/voice.wav
[ -f "$voice" ] || voice=$(dpkg -L puredata-doc | grep '/sound/voice.wav$')
sox -V1 "$voice" -r $rate -c 1 "$work/voice.wav"
espeak-ng -v en -s 150 -w "$work/espeak-raw.wav" "The quick brown fox jumps over the lazy dog."
sox -V1 "$work/espeak-raw.wav" -r $rate "$work/espeak.wav" gain -n -6
# A plucked C major chord, then a bass note under it.
sox -V1 -n -r $rate -c 4 "$work/chord-raw.wav" synth 2.5 pluck C3 pluck E3 pluck G3 pluck C4
sox -V1 "$work/chord-raw.wav" "$work/chord.wav" remix - norm -6
# Kick, hat, snare, hat, twice over.
sox -V1 -n -r $rate "$work/kick.wav" synth 0.25 sine 120:40 fade q 0.002 0.25 0.24
sox -V1 -n -r $rate "$work/hat.wav" synth 0.25 whitenoise highpass 6000 fade q 0.001 0.25 0.23 gain -6
sox -V1 -n -r $rate -c 2 "$work/snare2.wav" synth 0.25 whitenoise sine 190 fade q 0.001 0.25 0.2
sox -V1 "$work/snare2.wav" "$work/snare.wav" remix - lowpass 5000
sox -V1 "$work/kick.wav" "$work/hat.wav" "$work/snare.wav" "$work/hat.wav" \
    "$work/kick.wav" "$work/hat.wav" "$work/snare.wav" "$work/hat.wav" "$work/drums-raw.wav"
sox -V1 "$work/drums-raw.wav" "$work/drums.wav" norm -6
sox -V1 -n -r $rate "$work/noise.wav" synth 2 pinknoise fade q 0.05 2 0.05 gain -12
sounds="voice espeak chord drums noise"

# render FILE.txt OUT.wav SAMPLES: the first SAMPLES samples kestrin~ plays.
render() {
    cat > "$work/render.pd" <<PATCH
#N canvas 0 0 600 400 12;
#X obj 10 10 loadbang;
#X obj 10 40 t b b b;
#X msg 200 40 \; pd dsp 1;
#X msg 10 70 open $1 \, bang;
#X obj 10 100 kestrin~;
#X obj 10 130 tabwrite~ rec;
#X obj 300 10 table rec $3;
#X obj 100 130 t b b;
#X msg 100 160 write -bytes 4 $2 rec;
#X obj 100 190 soundfiler;
#X msg 200 160 \; pd quit;
#X connect 0 0 1 0;
#X connect 1 2 2 0;
#X connect 1 1 3 0;
#X connect 1 0 5 0;
#X connect 3 0 4 0;
#X connect 4 0 5 0;
#X connect 4 1 7 0;
#X connect 7 1 8 0;
#X connect 8 0 9 0;
#X connect 7 0 10 0;
PATCH
    (cd "$work" && pd -nogui -noaudio -batch -stderr -noprefs -r $rate -path "$build" \
        -open render.pd) >/dev/null 2>&1
}

# seconds FILE.txt: median wall time of kestrin~ looping FILE.txt for
# cpu_seconds of sound in pd -batch, less the same patch with no file playing.
loop_patch() {
    cat > "$work/loop.pd" <<PATCH
#N canvas 0 0 600 400 12;
#X obj 10 10 loadbang;
#X msg 10 40 open $1 \, bang;
#X obj 10 100 kestrin~;
#X obj 10 140 dac~;
#X obj 300 40 delay $((cpu_seconds * 1000));
#X msg 300 70 \; pd quit;
#X msg 300 100 \; pd dsp 1;
#X connect 0 0 1 0;
#X connect 1 0 2 0;
#X connect 2 0 3 0;
#X connect 2 1 2 0;
#X connect 0 0 4 0;
#X connect 4 0 5 0;
#X connect 0 0 6 0;
PATCH
}
wall() {
    [ "$cpu_repeats" -gt 0 ] || { echo 0; return; }
    local times=()
    for _ in $(seq "$cpu_repeats"); do
        local t0 t1
        t0=$(date +%s.%N)
        (cd "$work" && pd -nogui -noaudio -batch -stderr -noprefs -r $rate -path "$build" \
            -open loop.pd) >/dev/null 2>&1
        t1=$(date +%s.%N)
        times+=("$(echo "$t1 - $t0" | bc -l)")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'
}
printf '0 4\n' > "$work/empty.txt"
loop_patch "$work/empty.txt"
idle=$(wall)

printf '| W | V | floor |'
for s in $sounds; do printf ' %s |' "$s"; done
per_sound=${KESTRIN_PER_SOUND:-0}
printf ' file size, MB per s | kestrin~ CPU, ms per s |'
[ "$per_sound" = 1 ] && for s in $sounds; do printf ' %s, MB per s |' "$s"; done
printf '\n|---|---|---|'
for s in $sounds; do printf -- '---|'; done
printf -- '---|---|'
[ "$per_sound" = 1 ] && for s in $sounds; do printf -- '---|'; done
printf '\n'
while read -r W V floor; do
    [ -n "$W" ] || continue
    opts=(--window "$W" --overlap "$V" --floor "$( [ "$floor" = "-" ] && echo none || echo "$floor")")
    printf '| %s | %s | %s |' "$W" "$V" "$( [ "$floor" = "-" ] && echo none || echo "$floor")"
    sizes=() cpus=()
    for s in $sounds; do
        "$build/kestrin-analyze" "${opts[@]}" "$work/$s.wav" "$work/$s.txt" 2>/dev/null
        n=$(soxi -s "$work/$s.wav")
        render "$work/$s.txt" "$work/$s-out.wav" "$n"
        # The difference's level against the original's, in dB.
        sig=$(sox -V1 "$work/$s.wav" -n stats 2>&1 | awk '/RMS lev dB/ { print $4 }')
        err=$(sox -V1 -m -v 1 "$work/$s.wav" -v -1 "$work/$s-out.wav" -n stats 2>&1 |
              awk '/RMS lev dB/ { print $4 }')
        printf ' %.1f |' "$(echo "$err - $sig" | bc -l)"
        secs=$(echo "$n / $rate" | bc -l)
        sizes+=("$(echo "$(stat -c %s "$work/$s.txt") / $secs / 1000000" | bc -l)")
        loop_patch "$work/$s.txt"
        cpus+=("$(echo "($(wall) - $idle) * 1000 / $cpu_seconds" | bc -l)")
    done
    median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
    printf ' %.2f | %.0f |' "$(median "${sizes[@]}")" "$(median "${cpus[@]}")"
    [ "$per_sound" = 1 ] && for z in "${sizes[@]}"; do printf ' %.2f |' "$z"; done
    printf '\n'
done <<< "$settings"
echo
echo "nproc $(nproc); $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); CPU runs of ${cpu_seconds} s, median of ${cpu_repeats}; size and CPU are the medians over the five sounds"
