// Which per-sample path the signal routine takes. Chosen once at setup from
// the CPU (and KESTRIN_KERNEL=plain|portable|sse2|avx2|avx512|neon); tests and
// benchmarks may force one. The portable path runs on any CPU, NEON on 64-bit
// ARM, the others on x86-64.
#pragma once

enum kestrin_kernel_id {
    KESTRIN_KERNEL_PLAIN,
    KESTRIN_KERNEL_SSE2,
    KESTRIN_KERNEL_AVX2,
    KESTRIN_KERNEL_PORTABLE,
    KESTRIN_KERNEL_NEON,
    KESTRIN_KERNEL_AVX512,
    KESTRIN_KERNEL_COUNT
};

// Picks the fastest path the CPU runs, unless KESTRIN_KERNEL names another.
void kestrin_kernel_init(void);

// 1 when this build and CPU can run the path.
int kestrin_kernel_available(kestrin_kernel_id id);

// Selects a path; returns 0 (and changes nothing) when it is not available.
int kestrin_kernel_force(kestrin_kernel_id id);

kestrin_kernel_id kestrin_kernel_current(void);
const char *kestrin_kernel_name(kestrin_kernel_id id);
