#!/usr/bin/env bash
# The demo: sounds made on the spot, played through kestrin~ in the real Pd,
# written as WAV files with a spectrogram PNG of each, in out/.
#  1. a chord with vibrato that swells and fades, written straight into an
#     analysis file by make-chord, played as it is and slower and higher;
#  2. a phrase spoken by espeak-ng, analysed with kestrin-analyze, played at
#     speed 1, at half speed, a fifth higher, and frozen for two seconds.
# KESTRIN_BUILD_DIR and KESTRIN_OUT_DIR choose other folders than build/ and out/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kestrin_need "${KESTRIN_BUILD_PACKAGES[@]}" sox libsox-fmt-all espeak-ng

build=${KESTRIN_BUILD_DIR:-build}
out=${KESTRIN_OUT_DIR:-out}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target kestrin_external kestrin-analyze make-chord >/dev/null
mkdir -p "$out"
build=$(cd "$build" && pwd)
out=$(cd "$out" && pwd)
rate=44100

# render ANALYSIS OUT.wav SPEED PITCH [FREEZE_AT_MS FREEZE_MS]
# Plays ANALYSIS in pd -batch and records kestrin~ until its end-of-file bang.
render() {
    local file=$1 wav=$2 speed=$3 pitch=$4 at=${5:-} hold=${6:-}
    local dir
    dir=$(mktemp -d)
    {
        echo "#N canvas 0 0 600 400 12;"
        echo "#X obj 10 10 loadbang;"                                        # 0
        echo "#X obj 10 40 t b b b b;"                                       # 1
        echo "#X msg 10 70 \\; pd dsp 1;"                                    # 2
        echo "#X obj 300 10 table rec $((rate * 40));"                       # 3
        echo "#X obj 10 200 tabwrite~ rec;"                                  # 4
        echo "#X obj 10 160 kestrin~;"                                       # 5
        echo "#X msg 10 100 open $file \\, ft2 $speed \\, ft3 $pitch \\, bang;"  # 6
        echo "#X obj 200 260 timer;"                                         # 7
        echo "#X obj 100 200 t b b;"                                         # 8
        echo "#X obj 200 290 * $((rate / 1000)).$((rate % 1000 / 100))$((rate % 100 / 10))$((rate % 10));"  # 9
        echo "#X msg 200 320 write -bytes 4 -rate $rate -nframes \\\$1 $wav rec;"  # 10
        echo "#X obj 200 350 soundfiler;"                                    # 11
        echo "#X msg 100 380 \\; pd quit;"                                   # 12
        echo "#X obj 300 100 delay ${at:-0};"                                # 13
        echo "#X msg 300 130 ft2 0;"                                         # 14
        echo "#X obj 400 100 delay $(( ${at:-0} + ${hold:-0} ));"            # 15
        echo "#X msg 400 130 ft2 $speed;"                                    # 16
        echo "#X connect 0 0 1 0;"
        echo "#X connect 1 3 2 0;"
        echo "#X connect 1 2 4 0;"
        echo "#X connect 1 1 7 0;"
        echo "#X connect 1 0 6 0;"
        echo "#X connect 6 0 5 0;"
        echo "#X connect 5 0 4 0;"
        echo "#X connect 5 1 8 0;"
        echo "#X connect 8 1 7 1;"
        echo "#X connect 7 0 9 0;"
        echo "#X connect 9 0 10 0;"
        echo "#X connect 10 0 11 0;"
        echo "#X connect 8 0 12 0;"
        if [ -n "$at" ]; then
            echo "#X connect 1 0 13 0;"
            echo "#X connect 13 0 14 0;"
            echo "#X connect 14 0 5 0;"
            echo "#X connect 1 0 15 0;"
            echo "#X connect 15 0 16 0;"
            echo "#X connect 16 0 5 0;"
        fi
    } > "$dir/render.pd"
    (cd "$dir" && timeout 600 pd -nogui -noaudio -batch -stderr -noprefs -r "$rate" \
        -path "$build" -open render.pd) 2>&1 | grep -v -e '^$' -e 'biggest amplitude' >&2 || true
    rm -rf "$dir"
    [ -s "$wav" ] || { echo "demo: rendering $wav failed" >&2; exit 1; }
}

# spectrogram WAV TITLE [TOP_KHZ]: WAV's spectrogram as a PNG beside it.
spectrogram() {
    sox -V1 "$1" -n rate "$((2 * ${3:-8}))k" spectrogram -x 720 -y 240 -z 90 -t "$2" -c "kestrin~" -o "${1%.wav}.png"
}

echo "demo: the chord" >&2
"$build/make-chord" "$out/chord.txt" 6
render "$out/chord.txt" "$out/chord.wav" 1 1
render "$out/chord.txt" "$out/chord-slow-high.wav" 0.5 1.5
spectrogram "$out/chord.wav" "chord, as made" 4
spectrogram "$out/chord-slow-high.wav" "chord, half speed, a fifth higher" 4

echo "demo: the voice" >&2
espeak-ng -v en -s 150 -w "$out/voice-espeak.wav" \
    "Hello from Pure Data. This voice comes back through a bank of sine oscillators."
# Pd runs at 44.1 kHz and the hop is counted in samples: analyse at that rate.
sox -V1 "$out/voice-espeak.wav" -r "$rate" "$out/voice-original.wav" gain -n -6
rm "$out/voice-espeak.wav"
# A voice's harmonics lie close: a longer window resolves them, and a shorter
# hop follows them as they move.
"$build/kestrin-analyze" --window 2048 --overlap 8 --floor -90 "$out/voice-original.wav" "$out/voice.txt"
render "$out/voice.txt" "$out/voice.wav" 1 1
render "$out/voice.txt" "$out/voice-slow.wav" 0.5 1
render "$out/voice.txt" "$out/voice-high.wav" 1 1.5
render "$out/voice.txt" "$out/voice-frozen.wav" 1 1 1300 2000
spectrogram "$out/voice-original.wav" "voice, as spoken by espeak-ng"
spectrogram "$out/voice.wav" "voice through kestrin~, speed 1"
spectrogram "$out/voice-slow.wav" "voice through kestrin~, speed 0.5"
spectrogram "$out/voice-high.wav" "voice through kestrin~, pitch 1.5"
spectrogram "$out/voice-frozen.wav" "voice through kestrin~, frozen at 1.3 s for 2 s"

echo
echo "The demo's sounds and spectrograms are in $out:"
for f in chord chord-slow-high voice-original voice voice-slow voice-high voice-frozen; do
    printf '  %-22s %s\n' "$f.wav" "$(printf "%.1f s" "$(soxi -V1 -D "$out/$f.wav")")"
done
echo "Each WAV has a spectrogram beside it (.png); the analysis files are chord.txt and voice.txt."
