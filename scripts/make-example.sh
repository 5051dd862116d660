#!/usr/bin/env bash
# Regenerates help/kestrin-example.txt, the help patch's example: a C major
# chord made with sox, analysed with kestrin-analyze into a small file
# (one window per hop, quiet partials written as 0).
#   scripts/make-example.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kestrin_need "${KESTRIN_BUILD_PACKAGES[@]}" sox
build=${1:-build}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" --target kestrin-analyze >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sox -n -r 44100 -b 16 -c 3 "$tmp/notes.wav" synth 0.8 sine 261.63 sine 329.63 sine 392
sox "$tmp/notes.wav" "$tmp/chord.wav" remix - fade q 0.01 0.8 0.5 norm -8
"$build/kestrin-analyze" --window 1024 --overlap 1 --floor -60 "$tmp/chord.wav" help/kestrin-example.txt
echo "wrote help/kestrin-example.txt ($(wc -c < help/kestrin-example.txt) bytes)"
