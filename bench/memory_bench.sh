#!/usr/bin/env bash
# Resident memory of kestrin~ in the real Pd, paced (pd -nogui -noaudio, not
# -batch): many objects play a file for a few seconds, are deleted, and Pd
# idles on. Reads Pd's /proc/PID/status every 50 ms: the peak is VmHWM, "after
# deleting" VmRSS 1.5 s after they were deleted (then Pd is ended); both less an idle Pd's peak (the
# same patch with no object; its last VmRSS for "after deleting"). Cases: 64 objects on 20 s of pink noise at
# W 1024 V 4, 64 on a tiny file, one on W 1024 V 64 (hop 16), one on each of
# three padded files (300 MB of spaces after the header, 1 MB of spaces
# between lines, a first number of 1 MB of zeros on every line), 16 on W
# 131072 V 1 with the worker pool and without (KESTRIN_THREADS=0).
# Usage: memory_bench.sh BUILD_DIR [BEFORE_BUILD_DIR]  (each holding kestrin~
# and kestrin-analyze). With two, each case runs in both, one after the
# other, and the table shows them side by side ("before" the second).
# ONLY=REGEX runs only the cases whose name matches; PLAY_MS (4000) the time
# they play in Pd's clock (2 s at W 131072, where 16 objects without the
# pool take a minute of the wall clock for a second: the head, the ring, the
# frame parser and the first frames are in memory by then). Prints a Markdown table of MB (10^6 bytes). Measures only.
set -euo pipefail
after=$(cd "$1" && pwd)
before=${2:+$(cd "$2" && pwd)}
play_ms=${PLAY_MS:-4000}
work=$(mktemp -d /tmp/kestrin-memory-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

analyze() { "$after/kestrin-analyze" --floor none "$@" >/dev/null; }
sox -q -n -r 44100 -b 16 -c 1 "$work/n20.wav" synth 20 pinknoise vol 0.5
sox -q -n -r 44100 -b 16 -c 1 "$work/n5.wav" synth 5 pinknoise vol 0.5
sox -q -n -r 44100 -b 16 -c 1 "$work/n1.wav" synth 1 pinknoise vol 0.5
sox -q -n -r 44100 -b 16 -c 1 "$work/tiny.wav" synth 0.1 pinknoise vol 0.5
analyze --window 1024 --overlap 4 "$work/n20.wav" "$work/w1024.txt"
analyze --window 1024 --overlap 4 "$work/tiny.wav" "$work/tiny.txt"
analyze --window 1024 --overlap 64 "$work/n5.wav" "$work/v64.txt"
analyze --window 131072 --overlap 1 "$work/n20.wav" "$work/w131072.txt"
analyze --window 1024 --overlap 4 "$work/n1.wav" "$work/w1024-1s.txt"
python3 - "$work" <<'PY'
import sys
w = sys.argv[1]
lines = open(w + "/w1024-1s.txt").read().split("\n")
header, frames = lines[0], [l for l in lines[1:] if l.strip()]
with open(w + "/pad-head.txt", "w") as f:   # 300 MB of spaces after the header
    f.write(header + "\n")
    for _ in range(300):
        f.write(" " * 1000000)
    f.write("\n".join(frames) + "\n")
with open(w + "/pad-frames.txt", "w") as f:  # 1 MB of spaces after every line
    f.write(header + "\n")
    for l in frames:
        f.write(l + " " * 1000000 + "\n")
with open(w + "/long-tokens.txt", "w") as f:  # every line's first number after 1 MB of zeros
    f.write(header + "\n")
    for l in frames:
        f.write("0" * 1000000 + l + "\n")
PY
sync

patch() {  # objects file play_ms
    local n=$1 file=$2 play_ms=$3
    echo "#N canvas 0 0 600 400 12;"
    echo "#X obj 10 10 loadbang;"
    echo "#X obj 10 40 t b b b;"
    echo "#X msg 10 70 \; pd dsp 1;"
    echo "#X obj 100 70 delay $play_ms;"
    echo "#X msg 100 100 \; pd-box clear;"
    echo "#X obj 100 130 delay 60000;"
    echo "#X msg 100 160 \; pd quit;"
    echo "#X msg 200 70 \; go open $file \; go bang;"
    echo "#X obj 100 190 print marker;"
    echo "#X msg 100 220 deleted;"
    echo "#N canvas 0 0 400 300 box 0;"
    echo "#X obj 10 10 r go;"
    for ((i = 0; i < n; i++)); do
        echo "#X obj 10 40 kestrin~;"
        echo "#X connect 0 0 $((i + 1)) 0;"
    done
    echo "#X restore 10 130 pd box;"
    echo "#X connect 0 0 1 0;"
    echo "#X connect 1 0 3 0;"
    echo "#X connect 1 1 2 0;"
    echo "#X connect 1 2 7 0;"
    echo "#X connect 3 0 4 0;"
    echo "#X connect 3 0 5 0;"
    echo "#X connect 3 0 9 0;"
    echo "#X connect 9 0 8 0;"
    echo "#X connect 5 0 6 0;"
}

run() {  # build objects file threads(on|off) play_ms; prints: peak_kB after_kB last_kB
    local build=$1 n=$2 file=$3 threads=$4
    patch "$n" "$file" "${5:-$play_ms}" > "$work/run.pd"
    local envs=()
    [ "$threads" = off ] && envs=(KESTRIN_THREADS=0)
    local got
    got=$(python3 - "$work/log" env "${envs[@]}" pd -nogui -noaudio -noprefs -stderr -r 44100 \
        -path "$build" -open "$work/run.pd" <<'PY'
import subprocess, sys, threading, time
log = open(sys.argv[1], "w")
p = subprocess.Popen(sys.argv[2:], stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
seen = []
def reader():
    for line in p.stderr:
        log.write(line)
        if "marker: deleted" in line:
            seen.append(time.time())
threading.Thread(target=reader, daemon=True).start()
pid = None
peak = after = rss = 0
while p.poll() is None:
    try:
        # env execs pd in the same process
        st = dict(l.split(":", 1) for l in open("/proc/%d/status" % p.pid) if ":" in l)
        peak = max(peak, int(st["VmHWM"].split()[0]))
        rss = int(st["VmRSS"].split()[0])
        # Pd may be behind the clock and catch up at once: the time is the
        # wall clock's, and this ends Pd.
        if seen and time.time() > seen[0] + 1.5:
            after = rss
            p.terminate()
    except (OSError, KeyError, ValueError):
        pass
    time.sleep(0.05)
print(peak, after, rss)
PY
)
    if grep -qi 'error\|couldn.t create' "$work/log"; then
        echo "pd reported: $(grep -i -m3 'error\|couldn.t create' "$work/log")" >&2
    fi
    echo "$got"
}

mb() { awk -v k="$1" -v i="$2" 'BEGIN { printf "%.1f", (k - i) * 1024 / 1e6 }'; }

cases=(
    "64 objects, 20 s W 1024 V 4|64|w1024.txt|on"
    "64 objects, tiny file (0.1 s, 120 kB)|64|tiny.txt|on"
    "1 object, 5 s W 1024 V 64 (hop 16)|1|v64.txt|on"
    "1 object, 300 MB of spaces after the header|1|pad-head.txt|on"
    "1 object, 1 MB of spaces after every line (a frame is two)|1|pad-frames.txt|on"
    "1 object, every line's first number after 1 MB of zeros (frames of 2 MB)|1|long-tokens.txt|on"
    "16 objects, 20 s W 131072 V 1, pool|16|w131072.txt|on|2000"
    "16 objects, 20 s W 131072 V 1, KESTRIN_THREADS=0|16|w131072.txt|off|2000"
)
builds=("$after")
[ -n "$before" ] && builds=("$before" "$after")
declare -A idle idle_rss
for b in "${builds[@]}"; do
    read -r idle[$b] _ idle_rss[$b] < <(run "$b" 0 "$work/tiny.txt" on)
done
if [ -n "$before" ]; then
    echo "idle Pd: peak ${idle[$before]} kB, at its end ${idle_rss[$before]} kB before; ${idle[$after]} and ${idle_rss[$after]} kB after"
    echo
    echo "| case | before: peak above idle, MB | before: after deleting, above idle | after: peak above idle, MB | after: after deleting, above idle |"
    echo "|---|---|---|---|---|"
else
    echo "idle Pd: peak ${idle[$after]} kB, at its end ${idle_rss[$after]} kB"
    echo
    echo "| case | peak above idle, MB | after deleting, above idle, MB |"
    echo "|---|---|---|"
fi
for c in "${cases[@]}"; do
    IFS='|' read -r name n file threads ms <<<"$c"
    [[ "$name" =~ ${ONLY:-.} ]] || continue
    row="| $name |"
    for b in "${builds[@]}"; do
        read -r peak left _ < <(run "$b" "$n" "$work/$file" "$threads" "$ms")
        row="$row $(mb "$peak" "${idle[$b]}") | $(mb "$left" "${idle_rss[$b]}") |"
    done
    echo "$row"
done
