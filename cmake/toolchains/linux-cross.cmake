# Linux on another CPU with Debian's cross compiler for KESTRIN_TRIPLET; tests
# run under KESTRIN_QEMU with the cross toolchain's C library. Included by
# linux-arm64.cmake and linux-armv7.cmake.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KESTRIN_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KESTRIN_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${KESTRIN_TRIPLET})
# and the static libraries built from source for the target (scripts/cross-deps.sh).
list(APPEND CMAKE_FIND_ROOT_PATH ${KESTRIN_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRIN_QEMU} -L /usr/${KESTRIN_TRIPLET})
