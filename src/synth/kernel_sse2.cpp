// The SSE2 kernel: four consecutive samples of one frame per vector, so each
// lane keeps its own running sum in partial order. SSE2 is part of every
// x86-64, so this file needs no special flags.
#include "bank_kernel.h"
#include "table_lookup.h"

#if defined(__x86_64__)
#include <emmintrin.h>

namespace {

const int kLanes = 4;
const int kVecs = 4;                 // sample vectors in flight per partial
const int kGroup = kLanes * kVecs;   // samples per pass over the partials

// The padded table keeps entry j's taps at j-1..j+2: one load per lane, then a transpose.
void load_taps(const float *table, __m128i j, __m128 *ym1, __m128 *y0, __m128 *y1, __m128 *y2)
{
    alignas(16) int32_t jj[kLanes];
    _mm_store_si128((__m128i *)jj, j);
    const float *t = table - 1;
    __m128 a0 = _mm_loadu_ps(t + jj[0]);
    __m128 a1 = _mm_loadu_ps(t + jj[1]);
    __m128 a2 = _mm_loadu_ps(t + jj[2]);
    __m128 a3 = _mm_loadu_ps(t + jj[3]);
    _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
    *ym1 = a0;
    *y0 = a1;
    *y1 = a2;
    *y2 = a3;
}

// Lanes whose position is not finite or beyond the 32-bit range: the scalar lookup.
__attribute__((noinline)) void fix_lanes(const float *table, const __m128 *p, __m128 *s, int ok)
{
    alignas(16) float pp[kLanes], ss[kLanes];
    _mm_store_ps(pp, *p);
    _mm_store_ps(ss, *s);
    for (int l = 0; l < kLanes; l++)
        if (!((ok >> l) & 1))
            ss[l] = interp4(table, pp[l], 1024);
    *s = _mm_load_ps(ss);
}

// interp4 on four positions, operation for operation.
__m128 lookup(const float *table, __m128 p)
{
    const __m128 one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f);
    const __m128 six = _mm_set1_ps(6.0f), half = _mm_set1_ps(0.5f);
    const __m128 mhalf = _mm_set1_ps(-0.5f), sign = _mm_set1_ps(-0.0f);
    int ok = _mm_movemask_ps(_mm_cmplt_ps(_mm_andnot_ps(sign, p), _mm_set1_ps(2147483648.0f)));
    __m128i i = _mm_cvttps_epi32(p);
    __m128 f = _mm_sub_ps(p, _mm_cvtepi32_ps(i));
    __m128i j = _mm_and_si128(i, _mm_set1_epi32(1023));
    __m128 ym1, y0, y1, y2;
    load_taps(table, j, &ym1, &y0, &y1, &y2);
    __m128 fm1 = _mm_sub_ps(f, one);
    __m128 fm2 = _mm_sub_ps(f, two);
    __m128 fp1 = _mm_add_ps(one, f);
    __m128 ffp1 = _mm_mul_ps(f, fp1);
    __m128 t0 =
        _mm_div_ps(_mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_xor_ps(f, sign), fm1), fm2), ym1), six);
    __m128 t1 = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_mul_ps(fp1, fm1), fm2), y0), half);
    __m128 t2 = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(fm2, ffp1), y1), mhalf);
    __m128 t3 = _mm_div_ps(_mm_mul_ps(_mm_mul_ps(fm1, ffp1), y2), six);
    __m128 s = _mm_add_ps(_mm_add_ps(_mm_add_ps(t0, t1), t2), t3);
    if (ok != 0xF)
        fix_lanes(table, &p, &s, ok);
    return s;
}

// Samples count..count+kGroup-1; writes the first m of them.
void render_group(const bank_run *run, float *out, int32_t count, int32_t m)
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
    const float *table = run->table;
    for (int32_t a = 0; a < run->nactive; a++) {
        int32_t k = run->active[a];
        __m128 inc = _mm_set1_ps(run->incr[k]);
        __m128 ph = _mm_set1_ps(run->phase[k]);
        __m128d pa = _mm_set1_pd((double)run->prevamp[k]);
        __m128d aa = _mm_set1_pd((double)run->amp[k]);
#pragma GCC unroll 4
        for (int v = 0; v < kVecs; v++) {
            __m128 s = lookup(table, _mm_add_ps(_mm_mul_ps(cf[v], inc), ph));
            __m128d slo = _mm_cvtps_pd(s);
            __m128d shi = _mm_cvtps_pd(_mm_movehl_ps(s, s));
            __m128d wlo = _mm_add_pd(_mm_mul_pd(pa, w0[2 * v]), _mm_mul_pd(aa, r[2 * v]));
            __m128d whi = _mm_add_pd(_mm_mul_pd(pa, w0[2 * v + 1]), _mm_mul_pd(aa, r[2 * v + 1]));
            // The running sum is a float: round after every partial.
            sum[2 * v] = _mm_cvtps_pd(_mm_cvtpd_ps(_mm_add_pd(sum[2 * v], _mm_mul_pd(slo, wlo))));
            sum[2 * v + 1] =
                _mm_cvtps_pd(_mm_cvtpd_ps(_mm_add_pd(sum[2 * v + 1], _mm_mul_pd(shi, whi))));
        }
    }
    alignas(16) float res[kGroup];
#pragma GCC unroll 4
    for (int v = 0; v < kVecs; v++)
        _mm_store_ps(res + v * kLanes,
                     _mm_movelh_ps(_mm_cvtpd_ps(sum[2 * v]), _mm_cvtpd_ps(sum[2 * v + 1])));
    for (int32_t l = 0; l < m; l++)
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
