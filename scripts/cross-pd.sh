#!/usr/bin/env bash
# The real Pd of each cross target, made inside the target's build folder.
# Sourced by scripts/cross.sh and scripts/test.sh.
#   kestrin_arm_pd TARGET DIR   Debian's own arm64/armhf Pd, extracted into DIR/sysroot
#   kestrin_windows_pd DIR [FLOATSIZE]  Pd from Debian's source package, built with MinGW into DIR/pd
#                                (FLOATSIZE 64: double precision)
#   kestrin_linux_pd64 DIR      the same source built natively for double precision, into DIR/pd
#   kestrin_pd_source DIR       that source package alone, in DIR/pd-source (scripts/test.sh's libpd)

# Debian's packages are fetched through a private apt state in DIR/apt: the
# machine's own architectures, package lists and sources stay as they are.
KESTRIN_DEBIAN_SUITE=bookworm
kestrin_private_apt() {
    local dir=$1 arch=$2
    local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
    : > "$dir/status"
    cat > "$dir/sources.list" <<EOF
deb [signed-by=$keyring] http://deb.debian.org/debian $KESTRIN_DEBIAN_SUITE main
deb-src [signed-by=$keyring] http://deb.debian.org/debian $KESTRIN_DEBIAN_SUITE main
deb [signed-by=$keyring] http://deb.debian.org/debian-security $KESTRIN_DEBIAN_SUITE-security main
EOF
    KESTRIN_APT=(apt-get -q -o "Dir::State::Lists=$dir/lists" -o "Dir::State::status=$dir/status"
        -o "Dir::Cache=$dir/cache" -o "Dir::Etc::SourceList=$dir/sources.list"
        -o Dir::Etc::SourceParts=/nonexistent -o APT::Sandbox::User=root
        -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch")
    "${KESTRIN_APT[@]}" update >/dev/null
}

# Pd and what it links (puredata-core's Depends, and theirs). The external
# itself needs only the C library.
KESTRIN_ARM_PD_DEBS=(puredata-core libc6 libasound2 libjack-jackd2-0 libportaudio2 libdb5.3
    libstdc++6 libgcc-s1)

kestrin_arm_pd() {
    local target=$1 dir=$2 arch
    case $target in
        linux-arm64) arch=arm64 ;;
        linux-armv7) arch=armhf ;;
    esac
    local sysroot=$dir/sysroot
    [ -x "$sysroot/usr/lib/puredata/bin/pd" ] && return 0
    rm -rf "$dir/apt" "$sysroot"
    kestrin_private_apt "$dir/apt" "$arch"
    mkdir -p "$dir/apt/debs"
    (cd "$dir/apt/debs" && "${KESTRIN_APT[@]}" download "${KESTRIN_ARM_PD_DEBS[@]/%/:$arch}" >/dev/null)
    for deb in "$dir"/apt/debs/*.deb; do
        dpkg-deb -x "$deb" "$sysroot"
    done
    rm -rf "$dir/apt"
    [ -x "$sysroot/usr/lib/puredata/bin/pd" ]
}

# Everything pd -nogui -noaudio -batch needs: the core without GUI, with one
# audio API (never opened with -noaudio: Windows' MME, or a dummy on Linux)
# and no MIDI. pd.exe is a console program so that -stderr reaches the
# terminal under wine.
KESTRIN_WIN_PD_SOURCES=(g_canvas.c g_graph.c g_text.c g_rtext.c g_array.c g_template.c g_io.c
    g_scalar.c g_traversal.c g_guiconnect.c g_readwrite.c g_editor.c g_clone.c
    g_all_guis.c g_bang.c g_mycanvas.c g_numbox.c g_radio.c g_slider.c g_toggle.c g_undo.c
    g_vumeter.c g_editor_extras.c
    m_pd.c m_class.c m_obj.c m_atom.c m_memory.c m_binbuf.c m_conf.c m_glob.c m_sched.c
    s_main.c s_inter.c s_inter_gui.c s_file.c s_print.c s_loader.c s_path.c s_audio.c
    s_midi.c s_net.c s_utf8.c s_audio_mmio.c s_midi_dummy.c
    d_ugen.c d_ctl.c d_arithmetic.c d_osc.c d_filter.c d_dac.c d_misc.c d_math.c d_fft.c
    d_fft_fftsg.c d_array.c d_global.c d_delay.c d_resample.c d_soundfile.c
    d_soundfile_aiff.c d_soundfile_caf.c d_soundfile_next.c d_soundfile_wave.c
    x_arithmetic.c x_connective.c x_interface.c x_midi.c x_misc.c x_time.c x_acoustics.c
    x_net.c x_text.c x_gui.c x_list.c x_array.c x_file.c x_scalar.c x_vexp.c x_vexp_if.c
    x_vexp_fun.c)

# Debian's puredata source package, unpacked into DIR/pd-source (libpd too).
kestrin_pd_source() {
    local dir
    mkdir -p "$1" && dir=$(cd "$1" && pwd)  # apt reads relative paths from /etc/apt
    [ -f "$dir/pd-source/src/m_pd.h" ] && [ -f "$dir/pd-source/src/z_libpd.c" ] && return 0
    rm -rf "$dir/apt" "$dir/pd-source"
    kestrin_private_apt "$dir/apt" amd64
    mkdir -p "$dir/apt/src"
    (cd "$dir/apt/src" && "${KESTRIN_APT[@]}" source --download-only puredata >/dev/null &&
        dpkg-source -x --no-check puredata_*.dsc "$dir/pd-source" >/dev/null)
    rm -rf "$dir/apt"
    [ -f "$dir/pd-source/src/z_libpd.c" ]
}

kestrin_windows_pd() {
    local dir=$1 floatsize=${2:-32}
    local out=$dir/pd
    [ -f "$out/bin/pd.exe" ] && [ -f "$out/bin/pd.dll" ] && return 0
    rm -rf "$out"
    kestrin_pd_source "$dir"
    local src=$dir/pd-source/src cc=x86_64-w64-mingw32-gcc-posix
    mkdir -p "$out/obj" "$out/bin"
    local flags=(-O2 -ffp-contract=off -DPD -DPD_INTERNAL -DWINVER=0x0502 -DUSEAPI_MMIO
        -DPD_FLOATSIZE="$floatsize" -mms-bitfields -w -I"$src")
    printf '%s\n' "${KESTRIN_WIN_PD_SOURCES[@]}" s_entry.c |
        xargs -P "${KESTRIN_JOBS:-8}" -I{} sh -c "$cc ${flags[*]} -c '$src/{}' -o '$out/obj/{}.o'"
    local objs=()
    for s in "${KESTRIN_WIN_PD_SOURCES[@]}"; do objs+=("$out/obj/$s.o"); done
    local libs=(-lws2_32 -lwinmm -lole32 -static-libgcc -Wl,-Bstatic -lpthread -Wl,-Bdynamic)
    $cc -shared -o "$out/bin/pd.dll" "${objs[@]}" "${libs[@]}" \
        -Wl,--export-all-symbols -Wl,--out-implib="$out/pd.dll.a"
    $cc -o "$out/bin/pd.exe" "$out/obj/s_entry.c.o" "$out/pd.dll.a" "${libs[@]}"
    rm -rf "$out/obj"
}

# Pd 0.53.1 names a double-precision Pd and its externals as the single one
# (pd, pd.dll, kestrin~.pd_linux, kestrin~.dll): each Pd refuses the other's
# objects when they register their class.
kestrin_linux_pd64() {
    local dir=$1
    local out=$dir/pd
    [ -x "$out/bin/pd" ] && return 0
    rm -rf "$out"
    kestrin_pd_source "$dir" || return 1
    local src=$dir/pd-source/src
    local sources=("${KESTRIN_WIN_PD_SOURCES[@]/s_audio_mmio.c/s_audio_dummy.c}" s_entry.c)
    mkdir -p "$out/obj" "$out/bin"
    local flags=(-O2 -ffp-contract=off -DPD -DHAVE_UNISTD_H -DHAVE_LIBDL -DUSEAPI_DUMMY
        -DPD_FLOATSIZE=64 -w -I"$src")
    printf '%s\n' "${sources[@]}" |
        xargs -P "${KESTRIN_JOBS:-8}" -I{} sh -c "gcc ${flags[*]} -c '$src/{}' -o '$out/obj/{}.o'" || return 1
    # -rdynamic: the externals it loads find Pd's functions in the program.
    local objs=()
    for f in "${sources[@]}"; do objs+=("$out/obj/$f.o"); done
    gcc -rdynamic -o "$out/bin/pd" "${objs[@]}" -ldl -lpthread -lm || return 1
    rm -rf "$out/obj"
}
