// The NEON kernel for 64-bit ARM: four consecutive samples of one frame per
// vector, as in the SSE2 kernel, and the sums in the two double lanes that
// AArch64's NEON has (32-bit ARM's has none, and flushes subnormals). NEON
// is part of every AArch64 CPU, so this file needs no special flags.
#include "synth/bank_kernel.h"

#if defined(__aarch64__)
#include <arm_neon.h>

namespace {

const int kLanes = 4;
const int kVecs = 4;                 // sample vectors per group
const int kGroup = kLanes * kVecs;   // samples per pass over the partials
const int kChunk = 32;               // partials per pass

// One chunk of partials for one group of samples, in three passes as in the
// x86 kernels: positions, then lookups, then the double-precision sums.
struct chunk_state {
    alignas(16) float f[kChunk][kGroup];    // fractions
    alignas(16) int32_t j[kChunk][kGroup];  // entries, reduced to [0, 1024)
    alignas(16) float s[kChunk][kGroup];    // interpolated values
};

// Pass 1: p = count * incr + phase, then interp4's i, f and j. Returns
// nonzero when a lane's position is not finite or not in the 32-bit range.
int positions(const bank_run *run, const int32_t *active, int m, const float32x4_t *cf,
              chunk_state *st)
{
    const float32x4_t limit = vdupq_n_f32(2147483648.0f);
    const int32x4_t mask = vdupq_n_s32(1023);
    uint32x4_t bad = vdupq_n_u32(0);
    for (int a = 0; a < m; a++) {
        int32_t k = active[a];
        float32x4_t inc = vdupq_n_f32(run->incr[k]);
        float32x4_t ph = vdupq_n_f32(run->phase[k]);
#pragma GCC unroll 4
        for (int v = 0; v < kVecs; v++) {
            float32x4_t p = vaddq_f32(vmulq_f32(cf[v], inc), ph);
            // |p| < 2^31 is false for NaN too.
            bad = vorrq_u32(bad, vmvnq_u32(vcltq_f32(vabsq_f32(p), limit)));
            int32x4_t i = vcvtq_s32_f32(p);  // toward zero, as the cast
            vst1q_f32(&st->f[a][v * kLanes], vsubq_f32(p, vcvtq_f32_s32(i)));
            vst1q_s32(&st->j[a][v * kLanes], vandq_s32(i, mask));
        }
    }
    return vmaxvq_u32(bad) != 0;
}

// Pass 2: the four taps and the Lagrange polynomial, operation for operation
// as interp4. The padded table keeps entry j's taps at j-1..j+2: one load
// per lane, then a transpose.
void lookups(const float *table, int m, chunk_state *st)
{
    const float32x4_t one = vdupq_n_f32(1.0f), two = vdupq_n_f32(2.0f);
    const float32x4_t six = vdupq_n_f32(6.0f), half = vdupq_n_f32(0.5f);
    const float32x4_t mhalf = vdupq_n_f32(-0.5f);
    const float *t = table - 1;
    for (int a = 0; a < m; a++) {
#pragma GCC unroll 4
        for (int v = 0; v < kVecs; v++) {
            const int32_t *jj = &st->j[a][v * kLanes];
            float32x4_t r0 = vld1q_f32(t + jj[0]), r1 = vld1q_f32(t + jj[1]);
            float32x4_t r2 = vld1q_f32(t + jj[2]), r3 = vld1q_f32(t + jj[3]);
            float64x2_t q0 = vreinterpretq_f64_f32(vzip1q_f32(r0, r1));
            float64x2_t q1 = vreinterpretq_f64_f32(vzip2q_f32(r0, r1));
            float64x2_t q2 = vreinterpretq_f64_f32(vzip1q_f32(r2, r3));
            float64x2_t q3 = vreinterpretq_f64_f32(vzip2q_f32(r2, r3));
            float32x4_t ym1 = vreinterpretq_f32_f64(vzip1q_f64(q0, q2));
            float32x4_t y0 = vreinterpretq_f32_f64(vzip2q_f64(q0, q2));
            float32x4_t y1 = vreinterpretq_f32_f64(vzip1q_f64(q1, q3));
            float32x4_t y2 = vreinterpretq_f32_f64(vzip2q_f64(q1, q3));
            float32x4_t f = vld1q_f32(&st->f[a][v * kLanes]);
            float32x4_t fm1 = vsubq_f32(f, one);
            float32x4_t fm2 = vsubq_f32(f, two);
            float32x4_t fp1 = vaddq_f32(one, f);
            float32x4_t ffp1 = vmulq_f32(f, fp1);
            float32x4_t t0 =
                vdivq_f32(vmulq_f32(vmulq_f32(vmulq_f32(vnegq_f32(f), fm1), fm2), ym1), six);
            float32x4_t t1 = vmulq_f32(vmulq_f32(vmulq_f32(vmulq_f32(fp1, fm1), fm2), y0), half);
            float32x4_t t2 = vmulq_f32(vmulq_f32(vmulq_f32(fm2, ffp1), y1), mhalf);
            float32x4_t t3 = vdivq_f32(vmulq_f32(vmulq_f32(fm1, ffp1), y2), six);
            vst1q_f32(&st->s[a][v * kLanes], vaddq_f32(vaddq_f32(vaddq_f32(t0, t1), t2), t3));
        }
    }
}

// Samples count..count+kGroup-1; writes the first n of them.
void render_group(const bank_run *run, float *out, int32_t count, int32_t n)
{
    const float64x2_t framelen = vdupq_n_f64((double)run->framelen);
    const int32_t lanes[kLanes] = {0, 1, 2, 3};
    const int32x4_t iota = vld1q_s32(lanes);
    const float64x2_t onev = vdupq_n_f64(1.0);
    float32x4_t cf[kVecs];
    float64x2_t r[2 * kVecs], w0[2 * kVecs], sum[2 * kVecs];
#pragma GCC unroll 4
    for (int v = 0; v < kVecs; v++) {
        int32x4_t c = vaddq_s32(vdupq_n_s32(count + v * kLanes), iota);
        cf[v] = vcvtq_f32_s32(c);
        r[2 * v] = vdivq_f64(vcvtq_f64_s64(vmovl_s32(vget_low_s32(c))), framelen);
        r[2 * v + 1] = vdivq_f64(vcvtq_f64_s64(vmovl_high_s32(c)), framelen);
        w0[2 * v] = vsubq_f64(onev, r[2 * v]);
        w0[2 * v + 1] = vsubq_f64(onev, r[2 * v + 1]);
        sum[2 * v] = sum[2 * v + 1] = vdupq_n_f64(0.0);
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
            float64x2_t pa = vdupq_n_f64((double)run->prevamp[k]);
            float64x2_t aa = vdupq_n_f64((double)run->amp[k]);
#pragma GCC unroll 8
            for (int h = 0; h < 2 * kVecs; h++) {
                float64x2_t sv = vcvt_f64_f32(vld1_f32(&st.s[a][h * 2]));
                float64x2_t wv = vaddq_f64(vmulq_f64(pa, w0[h]), vmulq_f64(aa, r[h]));
                sum[h] = vcvt_f64_f32(vcvt_f32_f64(vaddq_f64(sum[h], vmulq_f64(sv, wv))));
            }
        }
    }
    alignas(16) float res[kGroup];
#pragma GCC unroll 8
    for (int h = 0; h < 2 * kVecs; h++)
        vst1_f32(res + h * 2, vcvt_f32_f64(sum[h]));
    for (int32_t l = 0; l < n; l++)
        out[l] = res[l];
}

}  // namespace

void bank_render_neon(const bank_run *run, float *out, int32_t count, int32_t len)
{
    for (int32_t g = 0; g < len; g += kGroup)
        render_group(run, out + g, count + g, len - g < kGroup ? len - g : kGroup);
}

#else

void bank_render_neon(const bank_run *, float *, int32_t, int32_t) {}

#endif
