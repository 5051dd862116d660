#!/usr/bin/env bash
# What scripts/cross.sh checks in each target's real Pd. Sourced by it.
#   kestrin_pd_command TARGET        sets KESTRIN_PD: the command that runs the target's Pd
#   kestrin_render_patch DIR         writes DIR/render.pd, the one patch every platform plays
#   kestrin_render TARGET DIR KERNEL EXTERNAL_DIR    plays it, into DIR/out.wav
#   kestrin_package_check TARGET DEK FOLDER FILE...   unpacks DEK, finds the FILEs, plays its help patch
#   kestrin_object_check TARGET LIBRARY DIR           [kestrin-analyze] writes DIR/object.txt from DIR/speech.wav

KESTRIN_PD_FLAGS=(-nogui -noaudio -nomidi -batch -stderr -noprefs)
# (The Windows C runtime ends console lines with \r\n: the captures drop the \r.)

# -nrt: Pd would start its watchdog, a program of the target that exec
# cannot run outside qemu.
kestrin_pd_command() {
    local b=$KESTRIN_CROSS_DIR/$1
    case $1 in
        linux-amd64) KESTRIN_PD=(pd) ;;
        linux-arm64) KESTRIN_PD=(qemu-aarch64-static -L "$b/sysroot" "$b/sysroot/usr/lib/puredata/bin/pd" -nrt) ;;
        linux-armv7) KESTRIN_PD=(qemu-arm-static -L "$b/sysroot" "$b/sysroot/usr/lib/puredata/bin/pd" -nrt) ;;
        windows-amd64 | windows-amd64-64) KESTRIN_PD=(/usr/lib/wine/wine64 "$b/pd/bin/pd.exe") ;;
        linux-amd64-64) KESTRIN_PD=("$b/pd/bin/pd" -nrt) ;;  # double precision, built from source
    esac
}

# Wine keeps its state inside the build folder; its sound driver stays off
# (Pd runs with -noaudio, and the driver would print to the console).
kestrin_wine_env() {
    export WINEPREFIX=$KESTRIN_CROSS_DIR/windows-amd64/wineprefix WINEDEBUG=-all
    export WINEDLLOVERRIDES="winealsa.drv=d"
}

# 3 s at 22050 Hz (the rate espeak-ng speaks at), 64-sample blocks: the file
# plays at speed 1, then 0.5, then 1.5 times higher, frozen, then twice as
# fast and lower; each end of the file bangs it back to the start. Opened and
# written by relative names, from Pd's working directory.
KESTRIN_RENDER_RATE=22050
KESTRIN_RENDER_BLOCKS=1034
kestrin_render_patch() {
    local record=$((KESTRIN_RENDER_BLOCKS * 64)) last=$((KESTRIN_RENDER_BLOCKS + 4))
    cat > "$1/render.pd" <<EOF
#N canvas 0 0 600 500 12;
#X obj 10 10 loadbang;
#X obj 10 30 t b b b;
#X msg 10 50 \; pd dsp 1;
#X obj 10 70 kestrin~;
#X obj 10 90 table rec $record;
#X obj 10 110 tabwrite~ rec;
#X obj 10 130 bang~;
#X obj 10 150 f 1;
#X obj 10 170 + 1;
#X msg 10 190 0;
#X obj 10 210 sel 0 100 200 300 420 $last;
#X msg 10 230 open speech.txt \, bang;
#X msg 10 250 0.5;
#X msg 10 270 1.5;
#X msg 10 290 0;
#X obj 10 310 t b b;
#X msg 10 330 0.75;
#X msg 10 350 2;
#X obj 10 370 t b b;
#X msg 10 390 write -bytes 4 out.wav rec;
#X obj 10 410 soundfiler;
#X msg 10 430 \; pd quit;
#X obj 10 450 print eof;
#X connect 0 0 1 0;
#X connect 1 2 2 0;
#X connect 1 1 5 0;
#X connect 1 0 9 0;
#X connect 9 0 10 0;
#X connect 3 0 5 0;
#X connect 6 0 7 0;
#X connect 7 0 8 0;
#X connect 8 0 7 1;
#X connect 7 0 10 0;
#X connect 10 0 11 0;
#X connect 11 0 3 0;
#X connect 10 1 12 0;
#X connect 12 0 3 1;
#X connect 10 2 13 0;
#X connect 13 0 3 2;
#X connect 10 3 14 0;
#X connect 14 0 3 1;
#X connect 10 4 15 0;
#X connect 15 1 16 0;
#X connect 16 0 3 2;
#X connect 15 0 17 0;
#X connect 17 0 3 1;
#X connect 10 5 18 0;
#X connect 18 1 19 0;
#X connect 19 0 20 0;
#X connect 18 0 21 0;
#X connect 3 1 3 0;
#X connect 3 1 22 0;
EOF
}

# Lines that must not appear on a clean console.
kestrin_console_trouble() {
    grep -E "error|couldn't|fail|^\.\.\. |kestrin~" "$1" | grep -v '^eof: bang$' || true
}

kestrin_render() {
    local target=$1 dir=$2 kernel=$3 externals=$4
    kestrin_pd_command "$target"
    rm -f "$dir/out.wav"
    (cd "$dir" && KESTRIN_KERNEL=$kernel timeout 600 "${KESTRIN_PD[@]}" "${KESTRIN_PD_FLAGS[@]}" \
        -r $KESTRIN_RENDER_RATE -path "$externals" -open render.pd) 2>&1 | tr -d '\r' > "$dir/console.txt"
    local trouble
    trouble=$(kestrin_console_trouble "$dir/console.txt")
    if [ -n "$trouble" ] || [ ! -s "$dir/out.wav" ]; then
        echo "render on $target ($kernel) failed:"; cat "$dir/console.txt"; return 1
    fi
    # Two ends of the file, each banged back to the start.
    local eofs
    eofs=$(grep -c '^eof: bang$' "$dir/console.txt")
    if [ "$eofs" -lt 2 ]; then
        echo "render on $target ($kernel): $eofs ends of the file, expected 2 or more"; return 1
    fi
}

# Index of the help patch's last top-level [kestrin~] (the first is its title)
# and its number of top-level objects (a subpatch counts as one), as Pd
# numbers them for "connect".
kestrin_help_layout() {
    awk '
        BEGIN { k = -1; n = 0 }
        /^#N canvas/ { depth++; next }
        /^#X restore/ { depth--; n++; next }
        depth == 1 && /^#X (obj|msg|text|floatatom|symbolatom) / {
            if ($0 ~ /^#X obj [-0-9]+ [-0-9]+ kestrin~(, f [0-9]+)?;/) k = n
            n++
        }
        END { print k, n }' "$1"
}

# The archive holds kestrin/ alone, with this platform's externals and command, and in
# the target's Pd, started in an unrelated folder, the help patch opens with
# a clean console and plays its example beside it to the end, loud enough.
kestrin_package_check() {
    local target=$1 dek=$2 unpack=$3; shift 3
    rm -rf "$unpack" && mkdir -p "$unpack/cwd"
    (cd "$unpack" && cmake -E tar xf "$dek") || return 1
    local top
    top=$(cd "$unpack" && ls -d -- * | grep -v '^cwd$' | tr '\n' ' ')
    if [ "$top" != "kestrin " ]; then echo "$dek: top level is '$top', expected kestrin/"; return 1; fi
    for f in "$@" kestrin~-help.pd kestrin-example.txt kestrin-example.wav README.md LICENSE; do
        [ -f "$unpack/kestrin/$f" ] || { echo "$dek: no kestrin/$f"; return 1; }
    done
    local k n
    read -r k n < <(kestrin_help_layout "$unpack/kestrin/kestrin~-help.pd")
    [ "$k" -ge 0 ] || { echo "no top-level [kestrin~] in the help patch"; return 1; }
    local to=' \; pd-kestrin~-help.pd '
    cat > "$unpack/cwd/wrapper.pd" <<EOF
#N canvas 0 0 450 300 12;
#X obj 10 10 loadbang;
#X obj 10 40 t b b b;
#X msg 10 70 \; pd open kestrin~-help.pd $unpack/kestrin \; pd dsp 1;
#X msg 10 100 ${to}obj 0 0 print eof${to}connect $k 1 $n 0${to}obj 0 0 r kestrin-help-play${to}connect $((n + 1)) 0 $k 0${to}obj 0 0 env~ 4096 4096${to}connect $k 0 $((n + 2)) 0${to}obj 0 0 print level${to}connect $((n + 2)) 0 $((n + 3)) 0 \; kestrin-help-play bang;
#X obj 10 130 delay 3000;
#X msg 10 160 \; pd quit;
#X connect 0 0 1 0;
#X connect 1 2 2 0;
#X connect 1 1 3 0;
#X connect 1 0 4 0;
#X connect 4 0 5 0;
EOF
    kestrin_pd_command "$target"
    (cd "$unpack/cwd" && timeout 600 "${KESTRIN_PD[@]}" "${KESTRIN_PD_FLAGS[@]}" -open wrapper.pd) 2>&1 |
        tr -d '\r' > "$unpack/console.txt"
    local trouble eofs loudest
    trouble=$(grep -vE '^(eof: bang|level: .*)$' "$unpack/console.txt" | kestrin_console_trouble /dev/stdin)
    eofs=$(grep -c '^eof: bang$' "$unpack/console.txt")
    loudest=$(awk '/^level: / && $2 > m { m = $2 } END { print m + 0 }' "$unpack/console.txt")
    if [ -n "$trouble" ] || [ "$eofs" != 1 ] || ! awk -v m="$loudest" 'BEGIN { exit !(m > 70) }'; then
        echo "help patch from $dek on $target: $eofs ends of the file (expected 1), loudest $loudest dB (expected > 70)"
        cat "$unpack/console.txt"
        return 1
    fi
}

# In the target's Pd, with LIBRARY (a package's kestrin/) on its path, at the
# sound's rate: [soundfiler] reads DIR/speech.wav into an array and
# [kestrin-analyze] writes it as DIR/object.txt, at the settings of the
# command's files in scripts/cross.sh (floor -70 dB).
kestrin_object_check() {
    local target=$1 library=$2 dir=$3
    cat > "$dir/object.pd" <<EOF
#N canvas 0 0 450 300 12;
#X obj 10 10 loadbang;
#X obj 10 40 t b b;
#X msg 10 70 read -resize speech.wav sound;
#X obj 10 100 soundfiler;
#X obj 10 130 table sound;
#X msg 200 70 floor -70 \\, write object.txt sound;
#X obj 200 100 kestrin-analyze;
#X obj 200 130 print written;
#X msg 200 160 \\; pd quit;
#X connect 0 0 1 0;
#X connect 1 1 2 0;
#X connect 2 0 3 0;
#X connect 1 0 5 0;
#X connect 5 0 6 0;
#X connect 6 0 7 0;
#X connect 6 0 8 0;
EOF
    kestrin_pd_command "$target"
    rm -f "$dir/object.txt"
    (cd "$dir" && timeout 600 "${KESTRIN_PD[@]}" "${KESTRIN_PD_FLAGS[@]}" -r $KESTRIN_RENDER_RATE \
        -path "$library" -open object.pd) 2>&1 | tr -d '\r' > "$dir/object-console.txt"
    local trouble
    trouble=$(grep -v '^written: ' "$dir/object-console.txt" | kestrin_console_trouble /dev/stdin;
        grep '^kestrin-analyze' "$dir/object-console.txt")
    if [ -n "$trouble" ] || ! grep -q '^written: .*object.txt$' "$dir/object-console.txt" ||
        [ ! -s "$dir/object.txt" ]; then
        echo "[kestrin-analyze] on $target wrote no file:"; cat "$dir/object-console.txt"; return 1
    fi
}
