#!/usr/bin/env bash
# The libraries kestrin-analyze links, built as static libraries for each
# target from Debian's source packages (with Debian's patches), so that the
# shipped command needs nothing installed. Sourced by scripts/cross.sh, after
# scripts/cross-pd.sh.
#   kestrin_dep_sources        fetches the sources once per run (sets KESTRIN_DEP_VERSIONS)
#   kestrin_deps TARGET        builds them for TARGET, or finds them built; sets KESTRIN_DEPS_PREFIX
#
# Built libraries are kept outside the clone in KESTRIN_DEPS_CACHE (default
# ~/.cache/kestrin/deps), one folder per target, keyed by the packages'
# versions, the compiler's version and this recipe: a second run reuses them,
# a new version or a changed recipe builds afresh.

KESTRIN_DEPS_CACHE=${KESTRIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrin/deps}
# In build order: each links those before it.
KESTRIN_DEP_VERSIONS=()
KESTRIN_DEP_PACKAGES=(libogg libvorbis opus flac libsndfile libsoxr kissfft)

# Debian's source packages, unpacked with their patches, once per version.
kestrin_dep_sources() {
    local apt=$KESTRIN_DEPS_CACHE/apt.$$
    kestrin_private_apt "$apt" amd64 || return 1
    KESTRIN_DEP_VERSIONS=()
    local pkg dsc
    for pkg in "${KESTRIN_DEP_PACKAGES[@]}"; do
        dsc=$("${KESTRIN_APT[@]}" source --print-uris "$pkg" | awk '$2 ~ /\.dsc$/ { print $2 }')
        [ -n "$dsc" ] || { echo "no source package $pkg"; rm -rf "$apt"; return 1; }
        KESTRIN_DEP_VERSIONS+=("${dsc%.dsc}")
        local src=$KESTRIN_DEPS_CACHE/src/${dsc%.dsc}
        [ -f "$src/.unpacked" ] && continue
        rm -rf "$src" "$src.dl" && mkdir -p "$src.dl" &&
            (cd "$src.dl" && "${KESTRIN_APT[@]}" source --download-only "$pkg" >/dev/null &&
                dpkg-source -x --no-check "$dsc" "$src" >/dev/null) || { rm -rf "$apt"; return 1; }
        rm -rf "$src.dl" && touch "$src/.unpacked"
    done
    rm -rf "$apt"
    printf 'source: %s\n' "${KESTRIN_DEP_VERSIONS[@]}"
}

# No fused multiply-add and no fast-math (KissFFT's own build asks for it):
# every platform computes the same numbers. libFLAC's headers, on Windows,
# take it for a DLL unless told.
KESTRIN_DEP_CFLAGS="-O2 -ffp-contract=off -fno-fast-math -DFLAC__NO_DLL"

kestrin_dep_cmake() {
    local target=$1 src=$2 build=$3 prefix=$4; shift 4
    local flags=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib
        -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
        -DCMAKE_C_FLAGS_RELEASE="$KESTRIN_DEP_CFLAGS" -DCMAKE_CXX_FLAGS_RELEASE="$KESTRIN_DEP_CFLAGS"
        -DBUILD_TESTING=OFF -Wno-dev)
    [ "$target" != linux-amd64 ] &&
        flags+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$target.cmake" -DKESTRIN_DEPS_PREFIX="$prefix")
    # Only the libraries built here, never the build machine's.
    PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH= \
        cmake -S "$src" -B "$build" "${flags[@]}" "$@" >/dev/null &&
        cmake --build "$build" -j "${KESTRIN_JOBS:-8}" >/dev/null &&
        cmake --install "$build" >/dev/null
}

# Opus's release has no complete CMake build: its own configure script. It adds
# _FORTIFY_SOURCE wherever it is not defined, which MinGW cannot link without
# libssp: defined as 0.
kestrin_dep_configure() {
    local target=$1 src=$2 prefix=$3 cc=$4; shift 4
    local host=()
    [ "$target" != linux-amd64 ] && host=(--host="$($cc -dumpmachine)")
    (cd "$src" && PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH= \
        ./configure "${host[@]}" CC="$cc" CFLAGS="$KESTRIN_DEP_CFLAGS -fPIC -D_FORTIFY_SOURCE=0" --prefix="$prefix" \
            --disable-shared --enable-static "$@" >/dev/null &&
        make -j "${KESTRIN_JOBS:-8}" >/dev/null && make install >/dev/null)
}

kestrin_dep_build() {
    local target=$1 pkg=$2 src=$3 build=$4 prefix=$5 cc=$6
    case $pkg in
        libogg) kestrin_dep_cmake "$target" "$src" "$build" "$prefix" -DINSTALL_DOCS=OFF ;;
        libvorbis) kestrin_dep_cmake "$target" "$src" "$build" "$prefix" ;;
        opus) kestrin_dep_configure "$target" "$src" "$prefix" "$cc" --disable-doc --disable-extra-programs \
            --disable-stack-protector ;;
        flac) kestrin_dep_cmake "$target" "$src" "$build" "$prefix" -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF \
            -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF -DWITH_STACK_PROTECTOR=OFF \
            -DWITH_FORTIFY_SOURCE=OFF ;;
        libsndfile) kestrin_dep_cmake "$target" "$src" "$build" "$prefix" -DBUILD_PROGRAMS=OFF \
            -DBUILD_EXAMPLES=OFF -DENABLE_CPACK=OFF -DENABLE_MPEG=OFF -DENABLE_EXTERNAL_LIBS=ON \
            -DINSTALL_MANPAGES=OFF ;;
        # The plain C resamplers only: the SIMD ones, chosen by the CPU at run
        # time, would resample differently on different machines.
        # Its pkg-config file written here: its build writes none for Windows,
        # and names no libm for a static link.
        libsoxr) kestrin_dep_cmake "$target" "$src" "$build" "$prefix" -DBUILD_TESTS=OFF -DWITH_OPENMP=OFF \
            -DWITH_LSR_BINDINGS=OFF -DWITH_CR32S=OFF -DWITH_CR64S=OFF || return 1
            local v='s/^#define SOXR_THIS_VERSION *SOXR_VERSION(\([0-9]*\),\([0-9]*\),\([0-9]*\)).*/\1.\2.\3/p'
            v=$(sed -n "$v" "$src/src/soxr.h")
            printf '%s\n' "Name: soxr" "Description: resampling" "Version: $v" "Libs: -L$prefix/lib -lsoxr" \
                "Libs.private: -lm" "Cflags: -I$prefix/include" > "$prefix/lib/pkgconfig/soxr.pc" ;;
        kissfft)
            sed -i 's/-ffast-math //' "$src/CMakeLists.txt" &&
                kestrin_dep_cmake "$target" "$src" "$build" "$prefix" -DKISSFFT_DATATYPE=float \
                    -DKISSFFT_STATIC=ON -DKISSFFT_TEST=OFF -DKISSFFT_TOOLS=OFF -DKISSFFT_OPENMP=OFF ;;
    esac
}

kestrin_deps() {
    local target=$1 cc=gcc
    [ ${#KESTRIN_DEP_VERSIONS[@]} -gt 0 ] || { echo "no sources: kestrin_dep_sources first"; return 1; }
    case $target in
        linux-arm64) cc=aarch64-linux-gnu-gcc ;;
        linux-armv7) cc=arm-linux-gnueabihf-gcc ;;
        windows-amd64) cc=x86_64-w64-mingw32-gcc-posix ;;
    esac
    local key
    key=$({ printf '%s\n' "${KESTRIN_DEP_VERSIONS[@]}" "$($cc -dumpmachine) $($cc -dumpfullversion)"
        cat "$root/scripts/cross-deps.sh" "$root/cmake/toolchains/"*.cmake; } | sha256sum | cut -c1-12)
    KESTRIN_DEPS_PREFIX=$KESTRIN_DEPS_CACHE/$target-$key
    if [ -f "$KESTRIN_DEPS_PREFIX/.complete" ]; then
        echo "reused $KESTRIN_DEPS_PREFIX"; return 0
    fi
    # Built aside and moved into place whole: an interrupted build is never reused.
    local work=$KESTRIN_DEPS_PREFIX.work.$$ pkg
    rm -rf "$work" && mkdir -p "$work/src" || return 1
    for v in "${KESTRIN_DEP_VERSIONS[@]}"; do
        pkg=${v%%_*}
        echo "building $v for $target"
        # A copy of the source: a build may change it (KissFFT's flags).
        cp -a "$KESTRIN_DEPS_CACHE/src/$v" "$work/src/$pkg" &&
            kestrin_dep_build "$target" "$pkg" "$work/src/$pkg" "$work/build/$pkg" "$KESTRIN_DEPS_PREFIX.tmp.$$" "$cc" ||
            { echo "$v failed for $target"; rm -rf "$work" "$KESTRIN_DEPS_PREFIX.tmp.$$"; return 1; }
    done
    rm -rf "$work"
    printf '%s\n' "${KESTRIN_DEP_VERSIONS[@]}" > "$KESTRIN_DEPS_PREFIX.tmp.$$/.complete"
    # Installed paths name the final folder: pkg-config and CMake files are rewritten.
    grep -rl --null "$KESTRIN_DEPS_PREFIX.tmp.$$" "$KESTRIN_DEPS_PREFIX.tmp.$$" |
        xargs -0 -r sed -i "s|$KESTRIN_DEPS_PREFIX.tmp.$$|$KESTRIN_DEPS_PREFIX|g"
    rm -rf "$KESTRIN_DEPS_PREFIX" && mv "$KESTRIN_DEPS_PREFIX.tmp.$$" "$KESTRIN_DEPS_PREFIX"
    echo "built $KESTRIN_DEPS_PREFIX"
}
