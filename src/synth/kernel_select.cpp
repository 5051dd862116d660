#include "synth/kernel_select.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>

// The register state the system saves (XCR0's low half); call only once
// cpuid has reported OSXSAVE.
static unsigned saved_state(void)
{
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return lo;
}

// AVX2 in the CPU, and the system saving the 256-bit registers (XCR0 bits 1
// and 2), read from the CPU itself: no runtime library's CPU model needed,
// which a macOS or MinGW link may not provide to a module.
static int cpu_has_avx2(void)
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX))
        return 0;
    if ((saved_state() & 6) != 6)
        return 0;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
}

#if !defined(_WIN32)
// AVX-512F besides, and the system saving the mask and 512-bit registers
// too (XCR0 bits 5 to 7). No such kernel on Windows (kernel_avx512.cpp).
static int cpu_has_avx512(void)
{
    unsigned a, b, c, d;
    return cpu_has_avx2() && (saved_state() & 0xe0) == 0xe0 && __get_cpuid_count(7, 0, &a, &b, &c, &d) &&
           (b & bit_AVX512F);
}
#endif
#endif

// Shared by the objects of every Pd instance in the process, whose signal
// routines read it on their own threads.
static std::atomic<kestrin_kernel_id> current_kernel{KESTRIN_KERNEL_PLAIN};

int kestrin_kernel_available(kestrin_kernel_id id)
{
    switch (id) {
    case KESTRIN_KERNEL_PLAIN:
    case KESTRIN_KERNEL_PORTABLE:
        return 1;
#if defined(__x86_64__)
    case KESTRIN_KERNEL_SSE2:
        return 1;  // part of every x86-64
    case KESTRIN_KERNEL_AVX2:
        return cpu_has_avx2();
#if !defined(_WIN32)
    case KESTRIN_KERNEL_AVX512:
        return cpu_has_avx512();
#endif
#endif
#if defined(__aarch64__)
    case KESTRIN_KERNEL_NEON:
        return 1;  // part of every AArch64
#endif
    default:
        return 0;
    }
}

int kestrin_kernel_force(kestrin_kernel_id id)
{
    if (!kestrin_kernel_available(id))
        return 0;
    current_kernel.store(id, std::memory_order_relaxed);
    return 1;
}

kestrin_kernel_id kestrin_kernel_current(void)
{
    return current_kernel.load(std::memory_order_relaxed);
}

const char *kestrin_kernel_name(kestrin_kernel_id id)
{
    switch (id) {
    case KESTRIN_KERNEL_SSE2:
        return "sse2";
    case KESTRIN_KERNEL_AVX2:
        return "avx2";
    case KESTRIN_KERNEL_AVX512:
        return "avx512";
    case KESTRIN_KERNEL_PORTABLE:
        return "portable";
    case KESTRIN_KERNEL_NEON:
        return "neon";
    default:
        return "plain";
    }
}

void kestrin_kernel_init(void)
{
    const char *want = getenv("KESTRIN_KERNEL");
    if (want) {
        for (int id = KESTRIN_KERNEL_PLAIN; id < KESTRIN_KERNEL_COUNT; id++)
            if (strcmp(want, kestrin_kernel_name((kestrin_kernel_id)id)) == 0 &&
                kestrin_kernel_force((kestrin_kernel_id)id))
                return;
    }
    if (!kestrin_kernel_force(KESTRIN_KERNEL_AVX512) && !kestrin_kernel_force(KESTRIN_KERNEL_AVX2) &&
        !kestrin_kernel_force(KESTRIN_KERNEL_SSE2) && !kestrin_kernel_force(KESTRIN_KERNEL_NEON))
        kestrin_kernel_force(KESTRIN_KERNEL_PORTABLE);
}
