// The SSE2 kernel: four consecutive samples of one frame per vector, so each
// lane keeps its own running sum in partial order. SSE2 is part of every
// x86-64, so this file needs no special flags.
#include "synth/bank_kernel.h"

#if defined(__x86_64__)
#include <emmintrin.h>

namespace {

const int kLanes = 4;
const int kVecs = 4;                 // sample vectors per group
const int kGroup = kLanes * kVecs;   // samples per pass over the partials
const int kChunk = 32;               // partials per pass

// One chunk of partials for one group of samples, in three passes as in the
// AVX2 kernel: positions, then lookups, then the double-precision sums.
struct chunk_state {
    alignas(16) float f[kChunk][kGroup];    // fractions
    alignas(16) int32_t j[kChunk][kGroup];  // entries, reduced to [0, 1024)
    alignas(16) float s[kChunk][kGroup];    // interpolated values
};

// Pass 1: p = count * incr + phase, then interp4's i, f and j. Returns a mask
// of the lanes whose position is not finite or not in the 32-bit range.
int positions(const bank_run *run, const int32_t *active, int m, const __m128 *cf,
              chunk_state *st)
{
    const __m128 sign = _mm_set1_ps(-0.0f), limit = _mm_set1_ps(2147483648.0f);
    const __m128i mask = _mm_set1_epi32(1023);
    __m128 bad = _mm_setzero_ps();
    for (int a = 0; a < m; a++) {
        int32_t k = active[a];
        __m128 inc = _mm_set1_ps(run->incr[k]);
        __m128 ph = _mm_set1_ps(run->phase[k]);
#pragma GCC unroll 4
        for (int v = 0; v < kVecs; v++) {
            __m128 p = _mm_add_ps(_mm_mul_ps(cf[v], inc), ph);
            bad = _mm_or_ps(bad, _mm_cmpnlt_ps(_mm_andnot_ps(sign, p), limit));
            __m128i i = _mm_cvttps_epi32(p);
            _mm_store_ps(&st->f[a][v * kLanes], _mm_sub_ps(p, _mm_cvtepi32_ps(i)));
            _mm_store_si128((__m128i *)&st->j[a][v * kLanes], _mm_and_si128(i, mask));
        }
    }
    return _mm_movemask_ps(bad);
}

// Pass 2: the four taps and the Lagrange polynomial, operation for operation
// as interp4. The padded table keeps entry j's taps at j-1..j+2: one load
// per lane, then a transpose.
void lookups(const float *table, int m, chunk_state *st)
{
    const __m128 one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f);
    const __m128 six = _mm_set1_ps(6.0f), half = _mm_set1_ps(0.5f);
    const __m128 mhalf = _mm_set1_ps(-0.5f), sign = _mm_set1_ps(-0.0f);
    const float *t = table - 1;
    for (int a = 0; a < m; a++) {
#pragma GCC unroll 4
        for (int v = 0; v < kVecs; v++) {
            const int32_t *jj = &st->j[a][v * kLanes];
            __m128 ym1 = _mm_loadu_ps(t + jj[0]);
            __m128 y0 = _mm_loadu_ps(t + jj[1]);
            __m128 y1 = _mm_loadu_ps(t + jj[2]);
            __m128 y2 = _mm_loadu_ps(t + jj[3]);
            _MM_TRANSPOSE4_PS(ym1, y0, y1, y2);
            __m128 f = _mm_load_ps(&st->f[a][v * kLanes]);
            __m128 fm1 = _mm_sub_ps(f, one);
            __m128 fm2 = _mm_sub_ps(f, two);
            __m128 fp1 = _mm_add_ps(one, f);
            __m128 ffp1 = _mm_mul_ps(f, fp1);
            __m128 t0 = _mm_div_ps(
                _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_xor_ps(f, sign), fm1), fm2), ym1), six);
            __m128 t1 = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_mul_ps(fp1, fm1), fm2), y0), half);
            __m128 t2 = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(fm2, ffp1), y1), mhalf);
            __m128 t3 = _mm_div_ps(_mm_mul_ps(_mm_mul_ps(fm1, ffp1), y2), six);
            _mm_store_ps(&st->s[a][v * kLanes], _mm_add_ps(_mm_add_ps(_mm_add_ps(t0, t1), t2), t3));
        }
    }
}

// Samples count..count+kGroup-1; writes the first n of them.
void render_group(const bank_run *run, float *out, int32_t count, int32_t n)
{
    const __m128d framelen = _mm_set1_pd((double)run->framelen);
    const __m128i iota = _mm_setr_epi32(0, 1, 2, 3);
    const __m128d onev = _mm_set1_pd(1.0);
    __m128 cf[kVecs];
    __m128d r[2 * kVecs], w0[2 * kVecs], sum[2 * kVecs];
#pragma GCC unroll 4
    for (int v = 0; v < kVecs; v++) {
        __m128i c = _mm_add_epi32(_mm_set1_epi32(count + v * kLanes), iota);
        cf[v] = _mm_cvtepi32_ps(c);
        r[2 * v] = _mm_div_pd(_mm_cvtepi32_pd(c), framelen);
        r[2 * v + 1] = _mm_div_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(c, 0xEE)), framelen);
        w0[2 * v] = _mm_sub_pd(onev, r[2 * v]);
        w0[2 * v + 1] = _mm_sub_pd(onev, r[2 * v + 1]);
        sum[2 * v] = sum[2 * v + 1] = _mm_setzero_pd();
    }
    chunk_state st;
    for (int32_t a0 = 0; a0 < run->nactive; a0 += kChunk) {
        const int32_t *active = run->active + a0;
        int m = run->nactive - a0 < kChunk ? run->nactive - a0 : kChunk;
        int bad = positions(run, active, m, cf, &st);
        lookups(run->table, m, &st);
        if (bad)
            bank_fix_lookups(run, active, m, count, kGroup, &st.s[0][0]);
        // Pass 3: each lane's float running sum, rounded after every partial.
        for (int a = 0; a < m; a++) {
            int32_t k = active[a];
            __m128d pa = _mm_set1_pd((double)run->prevamp[k]);
            __m128d aa = _mm_set1_pd((double)run->amp[k]);
#pragma GCC unroll 8
            for (int h = 0; h < 2 * kVecs; h++) {
                __m128d sv = _mm_cvtps_pd(
                    _mm_castsi128_ps(_mm_loadl_epi64((const __m128i *)&st.s[a][h * 2])));
                __m128d wv = _mm_add_pd(_mm_mul_pd(pa, w0[h]), _mm_mul_pd(aa, r[h]));
                sum[h] = _mm_cvtps_pd(_mm_cvtpd_ps(_mm_add_pd(sum[h], _mm_mul_pd(sv, wv))));
            }
        }
    }
    alignas(16) float res[kGroup];
#pragma GCC unroll 4
    for (int v = 0; v < kVecs; v++)
        _mm_store_ps(res + v * kLanes,
                     _mm_movelh_ps(_mm_cvtpd_ps(sum[2 * v]), _mm_cvtpd_ps(sum[2 * v + 1])));
    for (int32_t l = 0; l < n; l++)
        out[l] = res[l];
}

}  // namespace

void bank_render_sse2(const bank_run *run, float *out, int32_t count, int32_t len)
{
    for (int32_t g = 0; g < len; g += kGroup)
        render_group(run, out + g, count + g, len - g < kGroup ? len - g : kGroup);
}

#else

void bank_render_sse2(const bank_run *, float *, int32_t, int32_t) {}

#endif
