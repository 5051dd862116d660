#!/usr/bin/env bash
# Builds kestrin~ for each platform into build-cross/TARGET/, runs its unit
# tests under the platform's emulator, plays one patch in the platform's real
# Pd on every kernel it has and requires the sound to equal the x86-64 render
# bit for bit, then packs the deken archive and plays its help patch. The -64
# targets are for double-precision Pd, built from Debian's Pd source. Each
# single-precision platform's kestrin-analyze, linked with static libraries
# built from source (scripts/cross-deps.sh), analyses the same sounds from its
# package, under the emulator, into the x86-64 command's files, and the
# package's [kestrin-analyze] in the platform's Pd writes the command's file
# from an array.
#   scripts/cross.sh [TARGET...]   windows-amd64 linux-arm64 linux-armv7 linux-amd64
#                                  linux-amd64-64 windows-amd64-64 (default: all)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/deps.sh
. scripts/cross-pd.sh
. scripts/cross-check.sh
. scripts/cross-deps.sh

all_targets=(linux-amd64 linux-arm64 linux-armv7 windows-amd64 linux-amd64-64 windows-amd64-64)
# The single-precision four, which share one folder (and its archive).
multi_targets=(linux-amd64 linux-arm64 linux-armv7 windows-amd64)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
declare -A want
for t in "${targets[@]}"; do
    case $t in
        linux-amd64 | linux-arm64 | linux-armv7 | windows-amd64 | linux-amd64-64 | windows-amd64-64)
            want[$t]=1 ;;
        *) echo "unknown target $t; known: ${all_targets[*]}" >&2; exit 2 ;;
    esac
done

# sox writes the test sound as FLAC and AIFF; dpkg-dev unpacks source packages.
packages=("${KESTRIN_BUILD_PACKAGES[@]}" googletest espeak-ng sox libsox-fmt-base dpkg-dev)
# clang and libc++: src/ compiled as for macOS, in the x86-64 Linux tests.
[ -n "${want[linux-amd64]:-}" ] && packages+=(clang libc++-dev libc++abi-dev)
[ -n "${want[linux-arm64]:-}" ] && packages+=(g++-aarch64-linux-gnu qemu-user-static)
[ -n "${want[linux-armv7]:-}" ] && packages+=(g++-arm-linux-gnueabihf qemu-user-static)
[ -n "${want[windows-amd64]:-}${want[windows-amd64-64]:-}" ] && packages+=(g++-mingw-w64-x86-64-posix wine64)
[ -n "${want[linux-amd64-64]:-}${want[windows-amd64-64]:-}" ] && packages+=(dpkg-dev debian-archive-keyring)
kestrin_need "${packages[@]}"

export KESTRIN_CROSS_DIR=$root/build-cross KESTRIN_JOBS=${KESTRIN_JOBS:-8}
mkdir -p "$KESTRIN_CROSS_DIR"
kestrin_wine_env

# Kernels each platform has, as KESTRIN_KERNEL names them (avx512 where the
# CPU has it; elsewhere the name leaves the automatic choice, which renders
# the same).
declare -A kernels=(
    [linux-amd64]="plain portable sse2 avx2 avx512"
    [windows-amd64]="plain portable sse2 avx2"
    [linux-amd64-64]="plain portable sse2 avx2 avx512"
    [windows-amd64-64]="plain portable sse2 avx2"
    [linux-arm64]="plain portable neon"
    [linux-armv7]="plain portable")
declare -A external=(
    [linux-amd64]="kestrin~.pd_linux" [linux-arm64]="kestrin~.pd_linux"
    [linux-armv7]="kestrin~.pd_linux" [windows-amd64]="kestrin~.dll"
    [linux-amd64-64]="kestrin~.pd_linux" [windows-amd64-64]="kestrin~.dll")
# The compilers of each target, and Pd's float size.
declare -A toolchain=([linux-arm64]=linux-arm64 [linux-armv7]=linux-armv7
    [windows-amd64]=windows-amd64 [windows-amd64-64]=windows-amd64)
floatsize() { case $1 in *-64) echo 64 ;; *) echo 32 ;; esac; }
declare -A command=(
    [linux-amd64]="kestrin-analyze-linux-amd64" [linux-arm64]="kestrin-analyze-linux-arm64"
    [linux-armv7]="kestrin-analyze-linux-armv7" [windows-amd64]="kestrin-analyze-windows-amd64.exe")
declare -A analyze_external=(
    [linux-amd64]="kestrin-analyze.pd_linux" [linux-arm64]="kestrin-analyze.pd_linux"
    [linux-armv7]="kestrin-analyze.pd_linux" [windows-amd64]="kestrin-analyze.dll")
declare -A analyze_fat_name=(
    [linux-amd64]="kestrin-analyze.l_amd64" [linux-arm64]="kestrin-analyze.l_arm64"
    [linux-armv7]="kestrin-analyze.l_arm" [windows-amd64]="kestrin-analyze.m_amd64")
declare -A fat_name=(
    [linux-amd64]="kestrin~.l_amd64" [linux-arm64]="kestrin~.l_arm64"
    [linux-armv7]="kestrin~.l_arm" [windows-amd64]="kestrin~.m_amd64")

# One line per step in each target's summary; every step's output in its log.
declare -A summary
failed=0
step() {
    local target=$1 name=$2; shift 2
    local log=$KESTRIN_CROSS_DIR/$target/logs/$name.log
    mkdir -p "$(dirname "$log")"
    local start=$SECONDS
    if "$@" > "$log" 2>&1; then
        summary[$target]+="  pass  $name ($((SECONDS - start)) s)"$'\n'
        return 0
    fi
    summary[$target]+="  FAIL  $name ($((SECONDS - start)) s): see ${log#"$root"/}"$'\n'
    echo "== $target: $name failed; the end of $log:"
    tail -n 30 "$log"
    failed=1
    return 1
}

# GoogleTest from the sources Debian's googletest package ships, for the target.
build_gtest() {
    local b=$KESTRIN_CROSS_DIR/$1
    cmake -S /usr/src/googletest -B "$b/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/${toolchain[$1]}.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$b/gtest" -DBUILD_GMOCK=OFF \
        -Dgtest_disable_pthreads=OFF &&
        cmake --build "$b/gtest-build" -j "$KESTRIN_JOBS" && cmake --install "$b/gtest-build"
}

# The command's libraries for every target at once, each built in the
# background, or found in the cache.
all_deps() {
    kestrin_dep_sources || return 1
    local t pids=() names=() failed=0
    for t in "${order[@]}"; do
        [ "$(floatsize "$t")" = 32 ] || continue
        (kestrin_deps "$t" > "$KESTRIN_CROSS_DIR/$t/logs/deps-build.log" 2>&1) &
        pids+=($!) names+=("$t")
    done
    for i in "${!pids[@]}"; do
        wait "${pids[$i]}" || { echo "${names[$i]}: see ${names[$i]}/logs/deps-build.log"; failed=1; }
        tail -n 1 "$KESTRIN_CROSS_DIR/${names[$i]}/logs/deps-build.log"
    done
    return $failed
}

configure() {
    local t=$1 b=$KESTRIN_CROSS_DIR/$1 flags=(-DCMAKE_BUILD_TYPE=Release -DKESTRIN_BENCH=OFF)
    flags+=(-DKESTRIN_PD_FLOATSIZE="$(floatsize "$t")")
    [ "$(floatsize "$t")" = 64 ] && flags+=(-DKESTRIN_TOOLS=OFF)
    # The objects for a host of several Pd instances, with MinGW: m_pd.h's
    # PDINSTANCE declarations (pd_this, thread-local) as a Windows host compiles them.
    [ "$t" = windows-amd64 ] && flags+=(-DKESTRIN_EMBEDDED=ON)
    # [kestrin-analyze] and the command with the static libraries (those of
    # the single-precision target: the -64 ones build no command).
    kestrin_deps "${t%-64}" >/dev/null || return 1
    flags+=(-DKESTRIN_DEPS_PREFIX="$KESTRIN_DEPS_PREFIX" -DCMAKE_PREFIX_PATH="$KESTRIN_DEPS_PREFIX"
        -Dkissfft_DIR="$KESTRIN_DEPS_PREFIX/lib/cmake/kissfft" -DKESTRIN_KISSFFT_LINK=STATIC
        -DKESTRIN_ANALYSIS=ON)
    if [ -n "${toolchain[$t]:-}" ]; then
        flags+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/${toolchain[$t]}.cmake"
            -DPD_INCLUDE_DIR=/usr/include/pd -DFAST_FLOAT_INCLUDE_DIR=/usr/include
            -DGTest_DIR="$b/gtest/lib/cmake/GTest")
    fi
    cmake -S "$root" -B "$b/build" "${flags[@]}"
}

build() {
    cmake --build "$KESTRIN_CROSS_DIR/$1/build" -j "$KESTRIN_JOBS" && cmake --build "$KESTRIN_CROSS_DIR/$1/build" --target deken
}

# The unit tests, under the target's emulator; the rest of the x86-64 Linux
# tests are scripts/test.sh's. Under wine a test that fails runs once more
# (the log shows both): now and then wine ends a process as it starts, in
# 10 ms with no output, before the program is even loaded.
unit_tests() {
    local again=()
    case $1 in windows-*) again=(--repeat until-pass:2) ;; esac
    ctest --test-dir "$KESTRIN_CROSS_DIR/$1/build" --output-on-failure -j "$KESTRIN_JOBS" -L unit "${again[@]}"
}

# The external's exports and imports (the symbol versions on Linux), and on
# x86-64 Linux src/ compiled with clang and libc++.
symbol_tests() {
    ctest --test-dir "$KESTRIN_CROSS_DIR/$1/build" --output-on-failure \
        -R '^(exported_symbols|symbol_versions|analyze_symbol_versions|command_symbol_versions|libcxx_build)$'
}

real_pd() {
    case $1 in
        linux-amd64) command -v pd ;;
        linux-arm64 | linux-armv7) kestrin_arm_pd "$1" "$KESTRIN_CROSS_DIR/$1" ;;
        windows-amd64) kestrin_windows_pd "$KESTRIN_CROSS_DIR/$1" && /usr/lib/wine/wine64 wineboot -i ;;
        linux-amd64-64) kestrin_linux_pd64 "$KESTRIN_CROSS_DIR/$1" ;;
        windows-amd64-64) kestrin_windows_pd "$KESTRIN_CROSS_DIR/$1" 64 && /usr/lib/wine/wine64 wineboot -i ;;
    esac
}

# A spoken phrase analysed by the x86-64 kestrin-analyze: every platform plays
# this file, and every platform's command makes it again. The same sound as
# FLAC and AIFF, and resampled by the command to 44.1 kHz.
renders=$KESTRIN_CROSS_DIR/renders
make_speech() {
    rm -rf "$renders" && mkdir -p "$renders"
    espeak-ng -s 200 -w "$renders/speech.wav" "Slower, higher, frozen." &&
        sox "$renders/speech.wav" "$renders/speech.flac" && sox "$renders/speech.wav" "$renders/speech.aiff" &&
        analyses linux-amd64 "$KESTRIN_CROSS_DIR/linux-amd64/build/kestrin-analyze" "$renders" &&
        cp "$renders/linux-amd64.txt" "$renders/speech.txt"
}

# The target's command run in DIR on the sounds in $renders: DIR/TARGET.txt
# (WAV), TARGET-flac.txt, TARGET-aiff.txt, TARGET-44100.txt.
emulator=()
analyses() {
    local t=$1 cmd=$2 dir=$3
    case $t in
        linux-amd64) emulator=() ;;
        linux-arm64) emulator=(qemu-aarch64-static) ;;
        linux-armv7) emulator=(qemu-arm-static) ;;
        windows-amd64) emulator=(/usr/lib/wine/wine64) ;;
    esac
    # Relative names, which wine passes to Windows as they are.
    local r
    r=$(realpath --relative-to="$dir" "$renders") &&
        (cd "$dir" && for f in wav flac aiff; do
            "${emulator[@]}" "$cmd" --floor -70 "$r/speech.$f" "$t-$f.txt" || exit 1
        done && "${emulator[@]}" "$cmd" --floor -70 --rate 44100 "$r/speech.wav" "$t-44100.txt" &&
            mv "$t-wav.txt" "$t.txt")
}

# Windows' maths functions (MinGW-w64's, not glibc's) round some results
# differently in the last place; libsoxr designs its filter with them, so the
# resampled sound differs there by about 1e-7 of itself. Its analysis has the
# same frames and partials, and every partial above -60 dB (amplitude 1e-3)
# the same amplitude and frequency, to 1e-5 of the amplitude and 0.01 Hz, or
# to one unit of the last digit written; quieter partials' frequencies are
# estimated from too little sound to agree.
declare -A libm_differs=([windows-amd64]=1)
close_analysis() {
    awk -v tol=1e-5 '
        function abs(x) { return x < 0 ? -x : x }
        function max(x, y) { return x > y ? x : y }
        # One unit of the last digit of a number as written: .00123 gives 1e-5.
        function unit(s,   m, e, p) {
            m = s; e = 0
            if (match(s, /[eE]/)) { m = substr(s, 1, RSTART - 1); e = substr(s, RSTART + 1) + 0 }
            p = index(m, ".")
            return 10 ^ (e - (p ? length(m) - p : 0)) * 1.000001
        }
        NR == FNR { ref[FNR] = $0; n = FNR; next }
        FNR == 1 && $0 != ref[1] { print "headers differ"; bad = 1; exit }
        FNR > 1 && FNR % 2 == 0 {
            l = FNR; amps = $0; getline freqs
            m = split(amps, a, " "); split(freqs, f, " ")
            if (m != split(ref[l], ra, " ") || m != split(ref[l + 1], rf, " ")) {
                print "frame lines " l "-" l + 1 ": the number of partials differs"; bad = 1; exit
            }
            for (i = 1; i <= m; i++)
                if (ra[i] > 1e-3 && (abs(a[i] - ra[i]) > max(tol * ra[i], max(unit(ra[i]), unit(a[i]))) ||
                                     abs(f[i] - rf[i]) > max(0.01, max(unit(rf[i]), unit(f[i]))))) {
                    print "line " l ", partial " i ": " ra[i] " at " rf[i] " Hz, here " a[i] " at " f[i] " Hz"
                    bad = 1; exit
                }
        }
        END {
            if (bad) exit 1
            if (FNR != n) { print FNR " lines, the reference " n; exit 1 }
            print "every partial above -60 dB as in the reference"
        }' "$1" "$2"
}

# The command from the target's package: the WAV, FLAC and AIFF give one file,
# equal to the x86-64 command's byte for byte, and so does the resampled one
# (close to it where the maths library differs).
package_command() {
    local t=$1 dir=$KESTRIN_CROSS_DIR/$1/package/commands
    local cmd=$KESTRIN_CROSS_DIR/$t/package/kestrin/${command[$t]}
    rm -rf "$dir" && mkdir -p "$dir" && analyses "$t" "$cmd" "$dir" || return 1
    cmp "$dir/$t.txt" "$dir/$t-flac.txt" && cmp "$dir/$t.txt" "$dir/$t-aiff.txt" &&
        cmp "$renders/linux-amd64.txt" "$dir/$t.txt" || return 1
    if [ -n "${libm_differs[$t]:-}" ]; then
        close_analysis "$renders/linux-amd64-44100.txt" "$dir/$t-44100.txt" || return 1
    else
        cmp "$renders/linux-amd64-44100.txt" "$dir/$t-44100.txt" || return 1
    fi
    echo "${command[$t]}: $(wc -c < "$dir/$t.txt") and $(wc -c < "$dir/$t-44100.txt") bytes, as on x86-64"
    # It knows its input by another name, and only there refuses an existing
    # file; an analysis file of its own it replaces.
    cp "$renders/speech.wav" "$dir/same.wav" || return 1
    if (cd "$dir" && "${emulator[@]}" "$cmd" same.wav ./same.wav) || ! cmp "$renders/speech.wav" "$dir/same.wav"; then
        echo "${command[$t]} wrote over its input"; return 1
    fi
    (cd "$dir" && "${emulator[@]}" "$cmd" --floor -70 same.wav "$t-44100.txt") && cmp "$dir/$t.txt" "$dir/$t-44100.txt" ||
        { echo "${command[$t]} did not replace an analysis file"; return 1; }
}

render() {
    local t=$1 kernel=$2 dir=$renders/$1-$2
    # A name the build does not know would quietly leave the automatic choice.
    grep -aq "$kernel" "$KESTRIN_CROSS_DIR/$t/build/${external[$t]}" ||
        { echo "${external[$t]} has no kernel named $kernel"; return 1; }
    rm -rf "$dir" && mkdir -p "$dir" && cp "$renders/speech.txt" "$dir/" && kestrin_render_patch "$dir" &&
        kestrin_render "$t" "$dir" "$kernel" "$KESTRIN_CROSS_DIR/$t/build" || return 1
    local ref=$renders/linux-amd64-plain/out.wav
    if [ "$dir/out.wav" != "$ref" ] && ! cmp "$ref" "$dir/out.wav"; then
        echo "$t ($kernel) differs from the x86-64 render"; return 1
    fi
    # Not silence: the sound itself, after the 44-byte header.
    [ "$(tail -c +45 "$dir/out.wav" | tr -d '\0' | head -c 1000 | wc -c)" -gt 0 ] ||
        { echo "the render is silent"; return 1; }
    echo "$t ($kernel): $(wc -c < "$dir/out.wav") bytes, equal to the x86-64 render"
}

# A double-precision Pd refuses the single-precision external of its
# platform, which has the same name: the -64 package is the one it loads.
refuses_32() {
    local t=$1 other=${1%-64} dir=$renders/$1-refuses
    rm -rf "$dir" && mkdir -p "$dir" && cp "$renders/speech.txt" "$dir/" && kestrin_render_patch "$dir" || return 1
    kestrin_pd_command "$t"
    (cd "$dir" && timeout 600 "${KESTRIN_PD[@]}" "${KESTRIN_PD_FLAGS[@]}" -r $KESTRIN_RENDER_RATE \
        -path "$KESTRIN_CROSS_DIR/$other/build" -open render.pd) 2>&1 | tr -d '\r' > "$dir/console.txt"
    grep -q "refusing to load 32bit-float object 'kestrin~' into 64bit-float Pd" "$dir/console.txt" ||
        { echo "$t's Pd did not refuse the 32-bit external:"; cat "$dir/console.txt"; return 1; }
}

package() {
    local dek files=("${external[$1]}")
    [ -n "${command[$1]:-}" ] && files+=("${analyze_external[$1]}" kestrin-analyze-help.pd "${command[$1]}")
    dek=$(ls "$KESTRIN_CROSS_DIR/$1/build/"kestrin*.dek) &&
        kestrin_package_check "$1" "$dek" "$KESTRIN_CROSS_DIR/$1/package" "${files[@]}"
}

# [kestrin-analyze] from the target's package, in the target's Pd: the array
# [soundfiler] read gives the file the package's command made of the WAV.
package_object() {
    local t=$1 dir=$KESTRIN_CROSS_DIR/$1/package/object
    rm -rf "$dir" && mkdir -p "$dir" && cp "$renders/speech.wav" "$dir/" &&
        kestrin_object_check "$t" "$KESTRIN_CROSS_DIR/$t/package/kestrin" "$dir" &&
        cmp "$KESTRIN_CROSS_DIR/$t/package/commands/$t.txt" "$dir/object.txt" &&
        echo "[kestrin-analyze] in $t's Pd: $(wc -c < "$dir/object.txt") bytes, as its command wrote"
}

# One folder for every platform, each external under the name only its own
# Pd loads (Pd 0.51 and later), as one archive named after all four.
version=$(sed -n 's/^project(kestrin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
multi_dek="kestrin[v$version](Linux-amd64-32)(Linux-arm64-32)(Linux-armv7-32)(Windows-amd64-32).dek"
make_multi() {
    local m=$KESTRIN_CROSS_DIR/multi
    rm -rf "$m" && mkdir -p "$m/kestrin"
    for t in "${multi_targets[@]}"; do
        cp "$KESTRIN_CROSS_DIR/$t/build/${external[$t]}" "$m/kestrin/${fat_name[$t]}" &&
            cp "$KESTRIN_CROSS_DIR/$t/build/${analyze_external[$t]}" "$m/kestrin/${analyze_fat_name[$t]}" &&
            cp "$KESTRIN_CROSS_DIR/$t/package/kestrin/${command[$t]}" "$m/kestrin/" || return 1
    done
    cp help/kestrin~-help.pd help/kestrin-analyze-help.pd help/kestrin-example.txt help/kestrin-example.wav \
        README.md LICENSE "$m/kestrin/" &&
        (cd "$m" && cmake -E tar cf "$multi_dek" --format=zip kestrin) && ls -l "$m/$multi_dek"
}

# x86-64 Linux comes first: its kestrin-analyze makes the file and its render
# is the reference; built even when only other targets are asked for.
order=(linux-amd64)
for t in linux-arm64 linux-armv7 windows-amd64 linux-amd64-64 windows-amd64-64; do
    [ -n "${want[$t]:-}" ] && order+=("$t")
done
for t in "${order[@]}"; do mkdir -p "$KESTRIN_CROSS_DIR/$t/logs"; done
step deps build all_deps
for t in "${order[@]}"; do
    if [ -n "${toolchain[$t]:-}" ]; then step "$t" googletest build_gtest "$t" || continue; fi
    step "$t" configure configure "$t" || continue
    step "$t" build build "$t" || continue
    if [ "$t" = linux-amd64 ]; then step "$t" speech make_speech || break; fi
    [ -n "${want[$t]:-}" ] || { step "$t" render-plain render "$t" plain; continue; }
    step "$t" unit-tests unit_tests "$t"
    step "$t" symbols symbol_tests "$t"
    step "$t" real-pd real_pd "$t" || continue
    for k in ${kernels[$t]}; do
        step "$t" "render-$k" render "$t" "$k"
    done
    if [ "$(floatsize "$t")" = 64 ] && [ -f "$KESTRIN_CROSS_DIR/${t%-64}/build/${external[$t]}" ]; then
        step "$t" refuses-32 refuses_32 "$t"
    fi
    if [ -n "${command[$t]:-}" ]; then
        step "$t" package package "$t" &&
            step "$t" command package_command "$t" &&
            step "$t" object package_object "$t"
    else
        step "$t" package package "$t"
    fi
done

all_multi=1
for t in "${multi_targets[@]}"; do [ -n "${want[$t]:-}" ] || all_multi=0; done
if [ $all_multi = 1 ] && step multi package make_multi; then
    for t in "${multi_targets[@]}"; do
        step multi "package-$t" kestrin_package_check "$t" "$KESTRIN_CROSS_DIR/multi/$multi_dek" \
            "$KESTRIN_CROSS_DIR/multi/$t" "${fat_name[$t]}" "${analyze_fat_name[$t]}" kestrin-analyze-help.pd \
            "${command[$t]}"
    done
fi

echo
for t in deps "${order[@]}" multi; do
    [ -n "${summary[$t]:-}" ] || continue
    echo "$t:"
    printf '%s' "${summary[$t]}"
done
[ $failed -eq 0 ] && echo "all passed" || echo "FAILED"
exit $failed
