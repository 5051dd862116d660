#!/usr/bin/env bash
# Soak run: SECONDS_OF_AUDIO (default 3600) of kestrin~ in pd -batch at N = 511,
# with random speed and pitch changes (freeze included), bangs and reopens every
# few seconds, and the end-of-file bang sent back as a bang. Afterwards checks
# that the outlet held no NaN or inf and no click, and that Pd's resident memory
# stayed flat. Exits non-zero when a check fails. Not part of scripts/test.sh.
#   scripts/soak.sh [SECONDS_OF_AUDIO]     KESTRIN_SOAK_SEED=N picks another run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kestrin_need "${KESTRIN_BUILD_PACKAGES[@]}"
seconds=${1:-3600}
seed=${KESTRIN_SOAK_SEED:-1}
build=${KESTRIN_SOAK_BUILD:-build-soak}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRIN_TESTS=OFF -DKESTRIN_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kestrin_external >/dev/null
g++ -O2 -std=c++17 -o "$build/soak_tool" tests/soak/soak_tool.cpp

work="$(cd "$build" && pwd)/soak"
rm -rf "$work"
mkdir -p "$work"
"$build/soak_tool" plan "$work" "$seconds" "$seed"
echo "events: $(cat "$work/events.log")"

start=$(date +%s%N)
pd -nogui -noaudio -batch -stderr -noprefs -r 44100 -path "$build" -open "$work/soak.pd" \
    >"$work/pd.log" 2>&1 &
pid=$!
: >"$work/rss.txt"
while kill -0 "$pid" 2>/dev/null; do
    awk '/^VmRSS/ {print $2}' "/proc/$pid/status" >>"$work/rss.txt" 2>/dev/null || true
    sleep 0.1
done
wait "$pid" || true
end=$(date +%s%N)
echo "pd ran $(awk "BEGIN {printf \"%.1f\", ($end - $start) / 1e9}") s for $seconds s of audio; $(grep -c '^eof: bang' "$work/pd.log" || true) ends of file"
if ! grep -q '^soak: finished' "$work/pd.log"; then
    echo "FAIL: Pd did not finish the run" >&2
    tail -20 "$work/pd.log" >&2
    exit 1
fi
# Anything else Pd printed is shown (soundfiler reports each chunk's peak, and
# Pd's watchdog speaks up because a batch run never idles).
others=$(grep -vE '^eof: bang|^soak: finished|biggest amplitude|^watchdog: ' "$work/pd.log" || true)
[ -n "$others" ] && printf 'Pd printed:\n%s\n' "$others" | head -20 >&2
"$build/soak_tool" check "$work" "$seconds"
