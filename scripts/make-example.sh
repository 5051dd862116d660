#!/usr/bin/env bash
# Regenerates help/kestrin-example.txt, the help patch's example: a short
# phrase spoken by espeak-ng (at 22.05 kHz), trimmed of its silence and
# analysed with kestrin-analyze at Pd's 44.1 kHz. Two windows per window length
# and quiet partials written as 0 keep the file small; freezes, half speed and
# a fifth up stay plain to hear. No dither (sox -D), so the file comes out the
# same on every run.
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
sox -D -V1 "$tmp/spoken.wav" "$tmp/voice.wav" silence 1 0.01 0.1% reverse silence 1 0.01 0.1% reverse \
    pad 0.05 0.1 gain -n -3
"$build/kestrin-analyze" --rate 44100 --window 2048 --overlap 2 --floor -60 "$tmp/voice.wav" \
    help/kestrin-example.txt
echo "wrote help/kestrin-example.txt ($(wc -c < help/kestrin-example.txt) bytes)"
"$build/kestrin-analyze" --info help/kestrin-example.txt
