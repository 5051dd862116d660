// The AVX-512 kernel: the AVX2 kernel's passes with sixteen consecutive
// samples per vector, so each lane still keeps its own running sum in
// partial order. AVX-512F alone (no FMA use: -ffp-contract=off keeps the
// multiplies and adds apart), switched on by attribute for this file's
// functions, which are all static but the entry point, as in the AVX2 file.
// Not built for Windows, where GCC does not align the stack for 64-byte
// vectors it spills.
#include "synth/bank_kernel.h"

#if defined(__x86_64__) && !defined(_WIN32)
// GCC 12's AVX-512 headers start some results from themselves (__Y = __Y).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#define AVX512_CODE __attribute__((target("avx512f")))

namespace {

const int kLanes = 16;
const int kVecs = 2;                 // sample vectors per group
const int kGroup = kLanes * kVecs;   // samples per pass over the partials
const int kChunk = 32;               // partials per pass

struct chunk_state {
    alignas(64) float f[kChunk][kGroup];    // fractions
    alignas(64) int32_t j[kChunk][kGroup];  // entries, reduced to [0, 1024)
    alignas(64) float s[kChunk][kGroup];    // interpolated values
};

AVX512_CODE inline __m512 abs_ps(__m512 v)
{
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7fffffff)));
}

AVX512_CODE inline __m512 neg_ps(__m512 v)
{
    return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(v), _mm512_set1_epi32((int)0x80000000u)));
}

// Pass 1: p = count * incr + phase, then interp4's i, f and j. Returns a mask
// of the lanes whose position is not finite or not in the 32-bit range.
template <int V>
AVX512_CODE int positions(const bank_run *run, const int32_t *active, int m, const __m512 *cf,
                          chunk_state *st)
{
    const __m512 limit = _mm512_set1_ps(2147483648.0f);
    const __m512i mask = _mm512_set1_epi32(1023);
    __mmask16 bad = 0;
    for (int a = 0; a < m; a++) {
        int32_t k = active[a];
        __m512 inc = _mm512_set1_ps(run->incr[k]);
        __m512 ph = _mm512_set1_ps(run->phase[k]);
#pragma GCC unroll 2
        for (int v = 0; v < V; v++) {
            __m512 p = _mm512_add_ps(_mm512_mul_ps(cf[v], inc), ph);
            bad |= _mm512_cmp_ps_mask(abs_ps(p), limit, _CMP_NLT_UQ);
            __m512i i = _mm512_cvttps_epi32(p);
            _mm512_store_ps(&st->f[a][v * kLanes], _mm512_sub_ps(p, _mm512_cvtepi32_ps(i)));
            _mm512_store_si512((__m512i *)&st->j[a][v * kLanes], _mm512_and_si512(i, mask));
        }
    }
    return (int)bad;
}

// The four taps of lanes l, l+4, l+8 and l+12, one 16-byte load each.
AVX512_CODE inline __m512 taps(const float *t, const int32_t *jj, int l)
{
    __m512 v = _mm512_castps128_ps512(_mm_loadu_ps(t + jj[l]));
    v = _mm512_insertf32x4(v, _mm_loadu_ps(t + jj[l + 4]), 1);
    v = _mm512_insertf32x4(v, _mm_loadu_ps(t + jj[l + 8]), 2);
    return _mm512_insertf32x4(v, _mm_loadu_ps(t + jj[l + 12]), 3);
}

// Pass 2: the four taps and the Lagrange polynomial, operation for operation
// as interp4; the transpose works within each 128-bit lane, as in AVX2.
template <int V>
AVX512_CODE void lookups(const float *table, int m, chunk_state *st)
{
    const __m512 one = _mm512_set1_ps(1.0f), two = _mm512_set1_ps(2.0f);
    const __m512 six = _mm512_set1_ps(6.0f), half = _mm512_set1_ps(0.5f);
    const __m512 mhalf = _mm512_set1_ps(-0.5f);
    const float *t = table - 1;
    for (int a = 0; a < m; a++) {
#pragma GCC unroll 2
        for (int v = 0; v < V; v++) {
            const int32_t *jj = &st->j[a][v * kLanes];
            __m512 a0 = taps(t, jj, 0), a1 = taps(t, jj, 1), a2 = taps(t, jj, 2), a3 = taps(t, jj, 3);
            __m512 b0 = _mm512_unpacklo_ps(a0, a1);
            __m512 b1 = _mm512_unpacklo_ps(a2, a3);
            __m512 b2 = _mm512_unpackhi_ps(a0, a1);
            __m512 b3 = _mm512_unpackhi_ps(a2, a3);
            __m512 ym1 = _mm512_shuffle_ps(b0, b1, 0x44);
            __m512 y0 = _mm512_shuffle_ps(b0, b1, 0xEE);
            __m512 y1 = _mm512_shuffle_ps(b2, b3, 0x44);
            __m512 y2 = _mm512_shuffle_ps(b2, b3, 0xEE);
            __m512 f = _mm512_load_ps(&st->f[a][v * kLanes]);
            __m512 fm1 = _mm512_sub_ps(f, one);
            __m512 fm2 = _mm512_sub_ps(f, two);
            __m512 fp1 = _mm512_add_ps(one, f);
            __m512 ffp1 = _mm512_mul_ps(f, fp1);
            __m512 t0 = _mm512_div_ps(
                _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(neg_ps(f), fm1), fm2), ym1), six);
            __m512 t1 =
                _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(fp1, fm1), fm2), y0), half);
            __m512 t2 = _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(fm2, ffp1), y1), mhalf);
            __m512 t3 = _mm512_div_ps(_mm512_mul_ps(_mm512_mul_ps(fm1, ffp1), y2), six);
            _mm512_store_ps(&st->s[a][v * kLanes],
                            _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(t0, t1), t2), t3));
        }
    }
}

// Samples count..count+V*kLanes-1; writes the first n of them.
template <int V>
AVX512_CODE void render_group(const bank_run *run, float *out, int32_t count, int32_t n)
{
    const double framelen = (double)run->framelen;
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512d onev = _mm512_set1_pd(1.0);
    __m512 cf[kVecs];
    __m512d r[2 * kVecs], w0[2 * kVecs], sum[2 * kVecs];
#pragma GCC unroll 2
    for (int v = 0; v < V; v++) {
        __m512i c = _mm512_add_epi32(_mm512_set1_epi32(count + v * kLanes), iota);
        cf[v] = _mm512_cvtepi32_ps(c);
        r[2 * v] = _mm512_div_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(c)), _mm512_set1_pd(framelen));
        r[2 * v + 1] = _mm512_div_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(c, 1)),
                                     _mm512_set1_pd(framelen));
        w0[2 * v] = _mm512_sub_pd(onev, r[2 * v]);
        w0[2 * v + 1] = _mm512_sub_pd(onev, r[2 * v + 1]);
        sum[2 * v] = sum[2 * v + 1] = _mm512_setzero_pd();
    }
    chunk_state st;
    for (int32_t a0 = 0; a0 < run->nactive; a0 += kChunk) {
        const int32_t *active = run->active + a0;
        int m = run->nactive - a0 < kChunk ? run->nactive - a0 : kChunk;
        int bad = positions<V>(run, active, m, cf, &st);
        lookups<V>(run->table, m, &st);
        if (bad)
            bank_fix_lookups(run, active, m, count, kGroup, &st.s[0][0]);
        // Pass 3: each lane's float running sum, rounded after every partial.
        for (int a = 0; a < m; a++) {
            int32_t k = active[a];
            __m512d pa = _mm512_set1_pd((double)run->prevamp[k]);
            __m512d aa = _mm512_set1_pd((double)run->amp[k]);
#pragma GCC unroll 4
            for (int h = 0; h < 2 * V; h++) {
                __m512d sv = _mm512_cvtps_pd(_mm256_load_ps(&st.s[a][h * 8]));
                __m512d wv = _mm512_add_pd(_mm512_mul_pd(pa, w0[h]), _mm512_mul_pd(aa, r[h]));
                sum[h] = _mm512_cvtps_pd(_mm512_cvtpd_ps(_mm512_add_pd(sum[h], _mm512_mul_pd(sv, wv))));
            }
        }
    }
    alignas(64) float res[kGroup];
#pragma GCC unroll 4
    for (int h = 0; h < 2 * V; h++)
        _mm256_store_ps(res + h * 8, _mm512_cvtpd_ps(sum[h]));
    for (int32_t l = 0; l < n; l++)
        out[l] = res[l];
}

}  // namespace

AVX512_CODE void bank_render_avx512(const bank_run *run, float *out, int32_t count, int32_t len)
{
    for (int32_t g = 0; g < len; g += kGroup) {
        int32_t n = len - g < kGroup ? len - g : kGroup;
        // The worker pool's groups of 8 at large frames: the AVX2 kernel's
        // one vector, the same samples for half the work of ours.
        if (n <= 8)
            bank_render_avx2(run, out + g, count + g, n);
        else if (n <= kLanes)
            render_group<1>(run, out + g, count + g, n);
        else
            render_group<kVecs>(run, out + g, count + g, n);
    }
}

#else

void bank_render_avx512(const bank_run *, float *, int32_t, int32_t) {}

#endif
