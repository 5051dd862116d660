#!/usr/bin/env bash
# Several Pd processes side by side, each with 16 looping kestrin~ on a W 1024
# analysis: does a normal process still get the processor, and do they
# together render as fast as with the pool off? Paced in real time (run as
# root, or with real-time rights, Pd takes SCHED_FIFO as it plays), a normal
# process sleeps 5 ms again and again for 3 s and reports how late it woke
# at worst; in -batch, the wall time of the processes rendering BATCH_SECONDS
# of audio together. Measures only.
# Usage: starve_bench.sh BUILD_DIR [LABEL=EXTERNAL_DIR ...]
#   each LABEL=DIR names a folder with a kestrin~ build to compare (default:
#   BUILD_DIR's). Environment: PROCS (4), OBJECTS (16), REPEATS (3),
#   BATCH_SECONDS (30), THREADS_CASES ("unset 0"): KESTRIN_THREADS values.
# Prints a Markdown table of medians.
set -euo pipefail
build=$(cd "$1" && pwd)
shift
procs=${PROCS:-4} objects=${OBJECTS:-16} repeats=${REPEATS:-3} batch_s=${BATCH_SECONDS:-30}
threads_cases=${THREADS_CASES:-unset 0}
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("this=$build")
work=$(mktemp -d /tmp/kestrin-starve-XXXXXX)
trap 'rm -rf "$work"' EXIT

sox -V1 -n -r 44100 -c 1 -b 16 "$work/pink.wav" synth 5 pinknoise vol 0.5
"$build/kestrin-analyze" --window 1024 --overlap 4 "$work/pink.wav" "$work/w.txt" >/dev/null

patch() {  # file ms: OBJECTS looping objects, quit after ms
    {
        echo "#N canvas 0 0 600 400 12;"
        echo "#X obj 10 10 loadbang;"
        echo "#X obj 300 40 delay $2;"
        echo "#X msg 300 100 \; pd quit;"
        echo "#X msg 300 130 \; pd dsp 1;"
        for ((i = 0; i < objects; i++)); do
            echo "#X msg 10 40 open $work/w.txt \, bang;"
            echo "#X obj 10 70 kestrin~;"
        done
        echo "#X connect 0 0 1 0;"
        echo "#X connect 1 0 2 0;"
        echo "#X connect 0 0 3 0;"
        for ((i = 0; i < objects; i++)); do
            local m=$((4 + 2 * i)) k=$((5 + 2 * i))
            echo "#X connect 0 0 $m 0;"
            echo "#X connect $m 0 $k 0;"
            echo "#X connect $k 1 $k 0;"
        done
    } >"$1"
}
patch "$work/rt.pd" 6000
patch "$work/batch.pd" $((batch_s * 1000))

# Worst lateness of 5 ms sleeps over 3 s, in ms, from a normal process.
late_sleep() {
    python3 - <<'PY'
import time
worst = 0.0
end = time.monotonic() + 3.0
while time.monotonic() < end:
    t = time.monotonic()
    time.sleep(0.005)
    worst = max(worst, (time.monotonic() - t - 0.005) * 1000)
print(f"{worst:.2f}")
PY
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "| build | KESTRIN_THREADS | threads of each Pd | 5 ms sleep, worst late (ms) | batch, $procs x ${batch_s} s of audio (s) |"
echo "|---|---|---|---|---|"
for b in "${builds[@]}"; do
    label=${b%%=*} dir=${b#*=}
    for t in $threads_cases; do
        if [ "$t" = unset ]; then envs=(env -u KESTRIN_THREADS); else envs=(env KESTRIN_THREADS=$t); fi
        lates=() walls=() nthreads=()
        for ((r = 0; r < repeats; r++)); do
            pids=()
            for ((p = 0; p < procs; p++)); do
                "${envs[@]}" pd -nogui -noaudio -stderr -noprefs -path "$dir" -open "$work/rt.pd" >/dev/null 2>&1 &
                pids+=($!)
            done
            sleep 2  # files opened, pools started
            n=$(for p in "${pids[@]}"; do ls /proc/$p/task | wc -l; done | sort -gr | paste -sd/)
            lates+=("$(late_sleep)")
            nthreads+=("$n")
            wait "${pids[@]}" || true
            start=$(date +%s.%N)
            pids=()
            for ((p = 0; p < procs; p++)); do
                "${envs[@]}" pd -nogui -noaudio -batch -stderr -noprefs -path "$dir" -open "$work/batch.pd" >/dev/null 2>&1 &
                pids+=($!)
            done
            wait "${pids[@]}" || true
            walls+=("$(echo "$(date +%s.%N) - $start" | bc)")
        done
        echo "| $label | $t | ${nthreads[0]} | $(printf '%s\n' "${lates[@]}" | median) ($(echo "${lates[@]}")) | $(printf '%.1f\n' "${walls[@]}" | median) ($(printf '%.1f ' "${walls[@]}")) |"
    done
done
