# Sourced by the pd -batch benches: one timed run, and the median of a list.

# Wall seconds of one pd -batch run; fails when Pd reported an error.
# Usage: timed_pd LOG [VAR=VALUE ...] -- [Pd's arguments after its fixed ones]
timed_pd() {
    local log=$1
    shift
    local envs=()
    while [ "$1" != -- ]; do
        envs+=("$1")
        shift
    done
    shift
    local t0 t1
    t0=$(date +%s.%N)
    env "${envs[@]}" pd -nogui -noaudio -batch -noprefs -r 44100 "$@" >"$log" 2>&1
    t1=$(date +%s.%N)
    if grep -qi 'error\|couldn.t create' "$log"; then
        echo "pd reported: $(head -3 "$log")" >&2
        return 1
    fi
    echo "$t0 $t1" | awk '{ printf "%.3f\n", $2 - $1 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
