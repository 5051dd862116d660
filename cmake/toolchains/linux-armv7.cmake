# Linux armv7 with hardware floating point: 32-bit Raspberry Pi systems.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(KESTRIN_TRIPLET arm-linux-gnueabihf)
set(KESTRIN_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
