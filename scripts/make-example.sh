#!/usr/bin/env bash
# Regenerates the help patches' examples: help/kestrin-example.wav, a short
# phrase spoken by espeak-ng, trimmed of its silence and resampled to Pd's
# 44.1 kHz (16-bit, as [soundfiler] reads it), and help/kestrin-example.txt,
# its analysis. The defaults' file (1.36 MB) does not fit the 1 MB the
# library folder allows it, so the analysis is the closest that does, by
# measurement against the WAV: W 2048, V 6, floor -72 dBFS, 0.97 MB and
# -27.1 dB (the defaults -33.2 dB; V 2 at -60 dBFS, the example before,
# -11.4 dB). No dither (sox -D), so the files come out the same on every run.
#   scripts/make-example.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kestrin_need "${KESTRIN_BUILD_PACKAGES[@]}" sox espeak-ng
build=${1:-build}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" --target kestrin-analyze >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
espeak-ng -v en -s 140 -w "$tmp/spoken.wav" "Hello I am a voice."
sox -D -V1 "$tmp/spoken.wav" -r 44100 -b 16 help/kestrin-example.wav \
    silence 1 0.01 0.1% reverse silence 1 0.01 0.1% reverse pad 0.05 0.1 gain -n -3
rm -f help/kestrin-example.txt
"$build/kestrin-analyze" --window 2048 --overlap 6 --floor -72 help/kestrin-example.wav \
    help/kestrin-example.txt
echo "wrote help/kestrin-example.wav ($(wc -c < help/kestrin-example.wav) bytes) and" \
    "help/kestrin-example.txt ($(wc -c < help/kestrin-example.txt) bytes)"
"$build/kestrin-analyze" --info help/kestrin-example.txt
