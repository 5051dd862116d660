// The AVX2 kernel: eight consecutive samples of one frame per vector, so each
// lane keeps its own running sum in partial order. Built with -mavx2 alone
// (no FMA): everything here is static, so no AVX2 copy of an inline function
// can stand in for another file's.
#include "bank_kernel.h"
#include "table_lookup.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

const int kLanes = 8;
const int kVecs = 2;                 // sample vectors in flight per partial
const int kGroup = kLanes * kVecs;   // samples per pass over the partials

// The four taps of eight positions. The padded table keeps entry j's taps at
// j-1..j+2, so one 16-byte load per lane and a transpose give all four.
void load_taps(const float *table, __m256i j, __m256 *ym1, __m256 *y0, __m256 *y1, __m256 *y2)
{
    alignas(32) int32_t jj[kLanes];
    _mm256_store_si256((__m256i *)jj, j);
    const float *t = table - 1;
    __m256 a0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(t + jj[0])),
                                     _mm_loadu_ps(t + jj[4]), 1);
    __m256 a1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(t + jj[1])),
                                     _mm_loadu_ps(t + jj[5]), 1);
    __m256 a2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(t + jj[2])),
                                     _mm_loadu_ps(t + jj[6]), 1);
    __m256 a3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(t + jj[3])),
                                     _mm_loadu_ps(t + jj[7]), 1);
    __m256 b0 = _mm256_unpacklo_ps(a0, a1);
    __m256 b1 = _mm256_unpacklo_ps(a2, a3);
    __m256 b2 = _mm256_unpackhi_ps(a0, a1);
    __m256 b3 = _mm256_unpackhi_ps(a2, a3);
    *ym1 = _mm256_shuffle_ps(b0, b1, 0x44);
    *y0 = _mm256_shuffle_ps(b0, b1, 0xEE);
    *y1 = _mm256_shuffle_ps(b2, b3, 0x44);
    *y2 = _mm256_shuffle_ps(b2, b3, 0xEE);
}

// Lanes whose position is not finite or beyond the 32-bit range: the scalar lookup.
__attribute__((noinline)) void fix_lanes(const float *table, const __m256 *p, __m256 *s, int ok)
{
    alignas(32) float pp[kLanes], ss[kLanes];
    _mm256_store_ps(pp, *p);
    _mm256_store_ps(ss, *s);
    for (int l = 0; l < kLanes; l++)
        if (!((ok >> l) & 1))
            ss[l] = interp4(table, pp[l], 1024);
    *s = _mm256_load_ps(ss);
}

// interp4 on eight positions, operation for operation.
__m256 lookup(const float *table, __m256 p)
{
    const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
    const __m256 six = _mm256_set1_ps(6.0f), half = _mm256_set1_ps(0.5f);
    const __m256 mhalf = _mm256_set1_ps(-0.5f), sign = _mm256_set1_ps(-0.0f);
    int ok = _mm256_movemask_ps(
        _mm256_cmp_ps(_mm256_andnot_ps(sign, p), _mm256_set1_ps(2147483648.0f), _CMP_LT_OQ));
    __m256i i = _mm256_cvttps_epi32(p);
    __m256 f = _mm256_sub_ps(p, _mm256_cvtepi32_ps(i));
    __m256i j = _mm256_and_si256(i, _mm256_set1_epi32(1023));
    __m256 ym1, y0, y1, y2;
    load_taps(table, j, &ym1, &y0, &y1, &y2);
    __m256 fm1 = _mm256_sub_ps(f, one);
    __m256 fm2 = _mm256_sub_ps(f, two);
    __m256 fp1 = _mm256_add_ps(one, f);
    __m256 ffp1 = _mm256_mul_ps(f, fp1);
    __m256 t0 = _mm256_div_ps(
        _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_xor_ps(f, sign), fm1), fm2), ym1), six);
    __m256 t1 = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(fp1, fm1), fm2), y0), half);
    __m256 t2 = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(fm2, ffp1), y1), mhalf);
    __m256 t3 = _mm256_div_ps(_mm256_mul_ps(_mm256_mul_ps(fm1, ffp1), y2), six);
    __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(t0, t1), t2), t3);
    if (ok != 0xFF)
        fix_lanes(table, &p, &s, ok);
    return s;
}

// Samples count..count+kGroup-1; writes the first m of them.
void render_group(const bank_run *run, float *out, int32_t count, int32_t m)
{
    const double framelen = (double)run->framelen;
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256d onev = _mm256_set1_pd(1.0);
    __m256 cf[kVecs];
    __m256d r[2 * kVecs], w0[2 * kVecs], sum[2 * kVecs];
#pragma GCC unroll 4
    for (int v = 0; v < kVecs; v++) {
        __m256i c = _mm256_add_epi32(_mm256_set1_epi32(count + v * kLanes), iota);
        cf[v] = _mm256_cvtepi32_ps(c);
        r[2 * v] = _mm256_div_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(c)),
                                 _mm256_set1_pd(framelen));
        r[2 * v + 1] = _mm256_div_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(c, 1)),
                                     _mm256_set1_pd(framelen));
        w0[2 * v] = _mm256_sub_pd(onev, r[2 * v]);
        w0[2 * v + 1] = _mm256_sub_pd(onev, r[2 * v + 1]);
        sum[2 * v] = sum[2 * v + 1] = _mm256_setzero_pd();
    }
    const float *table = run->table;
    for (int32_t a = 0; a < run->nactive; a++) {
        int32_t k = run->active[a];
        __m256 inc = _mm256_set1_ps(run->incr[k]);
        __m256 ph = _mm256_set1_ps(run->phase[k]);
        __m256d pa = _mm256_set1_pd((double)run->prevamp[k]);
        __m256d aa = _mm256_set1_pd((double)run->amp[k]);
#pragma GCC unroll 4
        for (int v = 0; v < kVecs; v++) {
            __m256 s = lookup(table, _mm256_add_ps(_mm256_mul_ps(cf[v], inc), ph));
            __m256d slo = _mm256_cvtps_pd(_mm256_castps256_ps128(s));
            __m256d shi = _mm256_cvtps_pd(_mm256_extractf128_ps(s, 1));
            __m256d wlo = _mm256_add_pd(_mm256_mul_pd(pa, w0[2 * v]), _mm256_mul_pd(aa, r[2 * v]));
            __m256d whi =
                _mm256_add_pd(_mm256_mul_pd(pa, w0[2 * v + 1]), _mm256_mul_pd(aa, r[2 * v + 1]));
            // The running sum is a float: round after every partial.
            sum[2 * v] = _mm256_cvtps_pd(
                _mm256_cvtpd_ps(_mm256_add_pd(sum[2 * v], _mm256_mul_pd(slo, wlo))));
            sum[2 * v + 1] = _mm256_cvtps_pd(
                _mm256_cvtpd_ps(_mm256_add_pd(sum[2 * v + 1], _mm256_mul_pd(shi, whi))));
        }
    }
    alignas(32) float res[kGroup];
#pragma GCC unroll 4
    for (int v = 0; v < kVecs; v++)
        _mm256_store_ps(res + v * kLanes,
                        _mm256_set_m128(_mm256_cvtpd_ps(sum[2 * v + 1]), _mm256_cvtpd_ps(sum[2 * v])));
    for (int32_t l = 0; l < m; l++)
        out[l] = res[l];
}

}  // namespace

void bank_render_avx2(const bank_run *run, float *out, int32_t count, int32_t len)
{
    for (int32_t g = 0; g < len; g += kGroup)
        render_group(run, out + g, count + g, len - g < kGroup ? len - g : kGroup);
}

#else

void bank_render_avx2(const bank_run *, float *, int32_t, int32_t) {}

#endif
