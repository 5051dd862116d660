#include "synth/partial_loops.h"

#include "synth/phase_wrap.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void kestrin_increments(float *incr, const float *freq, int32_t n, float pitch, float tablesize, float sr)
{
    int32_t k = 0;
#if defined(__SSE2__)
    const __m128 p = _mm_set1_ps(pitch), t = _mm_set1_ps(tablesize), s = _mm_set1_ps(sr);
    for (; k + 4 <= n; k += 4)
        _mm_storeu_ps(incr + k, _mm_div_ps(_mm_mul_ps(_mm_mul_ps(p, _mm_loadu_ps(freq + k)), t), s));
#endif
    for (; k < n; k++)
        incr[k] = ((pitch * freq[k]) * tablesize) / sr;
}

void kestrin_wrap_phases(float *phase, const float *incr, int32_t n, float len, int32_t size)
{
    int32_t k = 0;
#if defined(__SSE2__)
    // wrap_phase's path for a power of two, lane by lane; four with a phase
    // beyond a 32-bit integer (or not finite) go one at a time.
    if (size > 0 && (size & (size - 1)) == 0) {
        const __m128 l = _mm_set1_ps(len), lo = _mm_set1_ps(-2147483648.0f), hi = _mm_set1_ps(2147483648.0f);
        const __m128i mask = _mm_set1_epi32(size - 1), whole_size = _mm_set1_epi32(size);
        const __m128i zero = _mm_setzero_si128();
        for (; k + 4 <= n; k += 4) {
            __m128 x = _mm_add_ps(_mm_mul_ps(l, _mm_loadu_ps(incr + k)), _mm_loadu_ps(phase + k));
            if (_mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(x, lo), _mm_cmplt_ps(x, hi))) != 0xf) {
                float v[4];
                _mm_storeu_ps(v, x);
                for (int j = 0; j < 4; j++)
                    phase[k + j] = wrap_phase(v[j], size);
                continue;
            }
            __m128i i = _mm_cvttps_epi32(x);
            __m128i rem = _mm_and_si128(i, mask);  // i mod size, in [0, size)
            // Negative with a remainder: the remainder of a division truncated toward 0.
            __m128i down = _mm_andnot_si128(_mm_cmpeq_epi32(rem, zero), _mm_cmpgt_epi32(zero, i));
            rem = _mm_sub_epi32(rem, _mm_and_si128(down, whole_size));
            _mm_storeu_ps(phase + k, _mm_sub_ps(x, _mm_cvtepi32_ps(_mm_sub_epi32(i, rem))));
        }
    }
#endif
    for (; k < n; k++)
        phase[k] = wrap_phase((len * incr[k]) + phase[k], size);
}

int32_t kestrin_list_sounding(const float *prevamp, const float *amp, int32_t *active, int32_t n)
{
    int32_t k = 0, m = 0;
#if defined(__SSE2__)
    // Most frames sound in runs: four at once where all four sound.
    const __m128 z = _mm_setzero_ps();
    const __m128i four = _mm_set1_epi32(4);
    __m128i at = _mm_setr_epi32(0, 1, 2, 3);
    for (; k + 4 <= n; k += 4, at = _mm_add_epi32(at, four)) {
        __m128 silent = _mm_and_ps(_mm_cmpeq_ps(_mm_loadu_ps(prevamp + k), z), _mm_cmpeq_ps(_mm_loadu_ps(amp + k), z));
        int bits = _mm_movemask_ps(silent);
        if (bits == 0) {
            _mm_storeu_si128((__m128i *)(active + m), at);  // m <= k: room for four
            m += 4;
        } else if (bits != 0xf) {
            for (int j = 0; j < 4; j++) {
                active[m] = k + j;
                m += !(bits >> j & 1);
            }
        }
    }
#endif
    for (; k < n; k++) {
        active[m] = k;  // kept only when the partial sounds
        m += !(prevamp[k] == 0.0f && amp[k] == 0.0f);
    }
    return m;
}
