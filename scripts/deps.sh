#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need,
# when they are missing. Sourced by the other scripts.
kestrin_need() {
    local missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "installing: ${missing[*]}" >&2
    # Another install may hold the package lock: wait for it rather than fail.
    local lock=(-o DPkg::Lock::Timeout=1200)
    $sudo apt-get "${lock[@]}" update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >&2
}

KESTRIN_BUILD_PACKAGES=(cmake make g++ pkg-config puredata-core puredata-dev libgtest-dev
    libsndfile1-dev libkissfft-dev libsoxr-dev libfast-float-dev)
