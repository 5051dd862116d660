// The kernels of the oscillator bank (portable C++, SSE2, AVX2, AVX-512, NEON): each renders
// a run of samples inside one frame, bit for bit as the plain routine does.
// Plain declarations only: the AVX2 kernel includes this and must share no
// inline code.
#pragma once

#include <stdint.h>

// What a kernel reads: the current frame's partial state.
struct bank_run {
    const float *table;     // padded: table[-1] .. table[1025] readable
    const float *prevamp;
    const float *amp;
    const float *phase;
    const float *incr;
    const int32_t *active;  // partials to sum, in partial order
    int32_t nactive;
    int32_t framelen;
};

// Writes out[0..len-1] for frame positions count..count+len-1, summing the
// partials listed in run->active.
typedef void (*bank_kernel)(const bank_run *run, float *out, int32_t count, int32_t len);

// For the vector kernels: s[a * group + l] = interp4 at sample count + l of
// partial active[a], for the lanes whose position is not finite or not in
// the 32-bit range.
void bank_fix_lookups(const bank_run *run, const int32_t *active, int m, int32_t count,
                      int group, float *s);

void bank_render_portable(const bank_run *run, float *out, int32_t count, int32_t len);
void bank_render_sse2(const bank_run *run, float *out, int32_t count, int32_t len);
void bank_render_avx2(const bank_run *run, float *out, int32_t count, int32_t len);
void bank_render_avx512(const bank_run *run, float *out, int32_t count, int32_t len);
void bank_render_neon(const bank_run *run, float *out, int32_t count, int32_t len);
