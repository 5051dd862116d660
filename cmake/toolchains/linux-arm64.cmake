# Linux arm64 (aarch64): Raspberry Pi 4/5 with a 64-bit system, ARM servers.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KESTRIN_TRIPLET aarch64-linux-gnu)
set(KESTRIN_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
