// The AVX2 kernel: eight consecutive samples of one frame per vector, so each
// lane keeps its own running sum in partial order. AVX2 is switched on for
// this file's functions alone, by attribute (no FMA: it would change the
// sums), so the file needs no flags of its own and a universal macOS build
// compiles it for both slices. Everything here is static, and no inline
// function from elsewhere gets an AVX2 copy that could stand in for another
// file's.
#include "synth/bank_kernel.h"

#if defined(__x86_64__)
#include <immintrin.h>

#define AVX2_CODE __attribute__((target("avx2")))

namespace {

const int kLanes = 8;
const int kVecs = 4;                 // sample vectors per group
const int kGroup = kLanes * kVecs;   // samples per pass over the partials
const int kChunk = 32;               // partials per pass

// One chunk of partials for one group of samples, in three passes so that
// no single loop carries every kind of work: positions, then lookups, then
// the double-precision sums.
struct chunk_state {
    alignas(32) float f[kChunk][kGroup];    // fractions
    alignas(32) int32_t j[kChunk][kGroup];  // entries, reduced to [0, 1024)
    alignas(32) float s[kChunk][kGroup];    // interpolated values
};

// Pass 1: p = count * incr + phase, then interp4's i, f and j. Returns a mask
// of the lanes whose position is not finite or not in the 32-bit range.
// V sample vectors of the group's four: a short group costs only its own.
template <int V>
AVX2_CODE int positions(const bank_run *run, const int32_t *active, int m, const __m256 *cf,
              chunk_state *st)
{
    const __m256 sign = _mm256_set1_ps(-0.0f), limit = _mm256_set1_ps(2147483648.0f);
    const __m256i mask = _mm256_set1_epi32(1023);
    __m256 bad = _mm256_setzero_ps();
    for (int a = 0; a < m; a++) {
        int32_t k = active[a];
        __m256 inc = _mm256_set1_ps(run->incr[k]);
        __m256 ph = _mm256_set1_ps(run->phase[k]);
#pragma GCC unroll 4
        for (int v = 0; v < V; v++) {
            __m256 p = _mm256_add_ps(_mm256_mul_ps(cf[v], inc), ph);
            bad = _mm256_or_ps(bad, _mm256_cmp_ps(_mm256_andnot_ps(sign, p), limit, _CMP_NLT_UQ));
            __m256i i = _mm256_cvttps_epi32(p);
            _mm256_store_ps(&st->f[a][v * kLanes], _mm256_sub_ps(p, _mm256_cvtepi32_ps(i)));
            _mm256_store_si256((__m256i *)&st->j[a][v * kLanes], _mm256_and_si256(i, mask));
        }
    }
    return _mm256_movemask_ps(bad);
}

// Pass 2: the four taps and the Lagrange polynomial, operation for operation
// as interp4. The padded table keeps entry j's taps at j-1..j+2, so one
// 16-byte load per lane and a transpose give all four.
template <int V>
AVX2_CODE void lookups(const float *table, int m, chunk_state *st)
{
    const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
    const __m256 six = _mm256_set1_ps(6.0f), half = _mm256_set1_ps(0.5f);
    const __m256 mhalf = _mm256_set1_ps(-0.5f), sign = _mm256_set1_ps(-0.0f);
    const float *t = table - 1;
    for (int a = 0; a < m; a++) {
#pragma GCC unroll 4
        for (int v = 0; v < V; v++) {
            const int32_t *jj = &st->j[a][v * kLanes];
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
            __m256 ym1 = _mm256_shuffle_ps(b0, b1, 0x44);
            __m256 y0 = _mm256_shuffle_ps(b0, b1, 0xEE);
            __m256 y1 = _mm256_shuffle_ps(b2, b3, 0x44);
            __m256 y2 = _mm256_shuffle_ps(b2, b3, 0xEE);
            __m256 f = _mm256_load_ps(&st->f[a][v * kLanes]);
            __m256 fm1 = _mm256_sub_ps(f, one);
            __m256 fm2 = _mm256_sub_ps(f, two);
            __m256 fp1 = _mm256_add_ps(one, f);
            __m256 ffp1 = _mm256_mul_ps(f, fp1);
            __m256 t0 = _mm256_div_ps(
                _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_xor_ps(f, sign), fm1), fm2), ym1),
                six);
            __m256 t1 =
                _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(fp1, fm1), fm2), y0), half);
            __m256 t2 = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(fm2, ffp1), y1), mhalf);
            __m256 t3 = _mm256_div_ps(_mm256_mul_ps(_mm256_mul_ps(fm1, ffp1), y2), six);
            _mm256_store_ps(&st->s[a][v * kLanes],
                            _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(t0, t1), t2), t3));
        }
    }
}

// Samples count..count+V*kLanes-1; writes the first n of them.
template <int V>
AVX2_CODE void render_group(const bank_run *run, float *out, int32_t count, int32_t n)
{
    const double framelen = (double)run->framelen;
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256d onev = _mm256_set1_pd(1.0);
    __m256 cf[kVecs];
    __m256d r[2 * kVecs], w0[2 * kVecs], sum[2 * kVecs];
#pragma GCC unroll 4
    for (int v = 0; v < V; v++) {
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
            __m256d pa = _mm256_set1_pd((double)run->prevamp[k]);
            __m256d aa = _mm256_set1_pd((double)run->amp[k]);
#pragma GCC unroll 8
            for (int h = 0; h < 2 * V; h++) {
                __m256d sv = _mm256_cvtps_pd(_mm_load_ps(&st.s[a][h * 4]));
                __m256d wv = _mm256_add_pd(_mm256_mul_pd(pa, w0[h]), _mm256_mul_pd(aa, r[h]));
                sum[h] = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(sum[h], _mm256_mul_pd(sv, wv))));
            }
        }
    }
    alignas(32) float res[kGroup];
#pragma GCC unroll 8
    for (int h = 0; h < 2 * V; h++)
        _mm_store_ps(res + h * 4, _mm256_cvtpd_ps(sum[h]));
    for (int32_t l = 0; l < n; l++)
        out[l] = res[l];
}

}  // namespace

AVX2_CODE void bank_render_avx2(const bank_run *run, float *out, int32_t count, int32_t len)
{
    for (int32_t g = 0; g < len; g += kGroup) {
        int32_t n = len - g < kGroup ? len - g : kGroup;
        // The worker pool's short groups at large frames: one or two vectors.
        if (n <= kLanes)
            render_group<1>(run, out + g, count + g, n);
        else if (n <= 2 * kLanes)
            render_group<2>(run, out + g, count + g, n);
        else
            render_group<kVecs>(run, out + g, count + g, n);
    }
}

#else

void bank_render_avx2(const bank_run *, float *, int32_t, int32_t) {}

#endif
