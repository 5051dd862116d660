// The signal routine: an oscillator bank that crossfades amplitudes linearly
// over each frame and keeps phases continuous across frames.
#include <string.h>

#include "synth/frame_start.h"
#include "synth/kernel_select.h"
#include "synth/oscbank.h"
#include "synth/table_lookup.h"

// Returns w + 5 to step past the routine's own slot and the four arguments that kestrin_dsp
// registers.
t_int *kestrin_perform_plain(t_int *w)
{
    t_sample *out = (t_sample *)w[2];
    int n = (int)w[3];
    t_kestrin *x = (t_kestrin *)w[4];

    if (x->x_playing == 0.0f || n <= 0) {
        if (n > 0)
            memset(out, 0, n * sizeof(t_sample));
        return w + 5;
    }
    kestrin_hand_out_next(x, 0, n);
    for (int i = 0; i < n; i++) {
        // The start runs only at position 0, so a block can resume mid-frame. When it fails, the
        // rest of the block is silenced.
        if (x->x_count == 0 && !kestrin_frame_start(x)) {
            memset(out + i, 0, (n - i) * sizeof(t_sample));
            break;
        }
        float sum = 0.0f;
        if (x->x_npartials > 0) {
            // With x_framelen 4 and x_count 1, r is 0.25, so a partial sounds at 0.75 of x_prevamp
            // plus 0.25 of x_amp. Position 0 is x_prevamp alone.
            double r = (double)x->x_count / (double)x->x_framelen;
            double w0 = 1.0 - r;
            for (int32_t k = 0; k < x->x_npartials; k++) {
                float p = ((float)x->x_count * x->x_incr[k]) + x->x_phase[k];
                float s = interp4(x->x_table, p, x->x_tablesize);
                // Rounding to float after every partial makes the result depend on partial order;
                // the vector kernels repeat both to match bit for bit.
                sum = (float)((double)sum +
                              (double)s * ((double)x->x_prevamp[k] * w0 + (double)x->x_amp[k] * r));
            }
        }
        out[i] = sum;
        x->x_count++;
        if (x->x_count == x->x_framelen)
            kestrin_frame_end(x);
    }
    // Amplitudes are finite, but a sum of them can still overflow float.
    kestrin_zero_nonfinite_out(out, n);
    return w + 5;
}

t_int *kestrin_perform(t_int *w)
{
    // Read once per block, so a newly forced kernel takes effect at the next block, even
    // mid-frame, since both paths continue from x_count.
    switch (kestrin_kernel_current()) {
    case KESTRIN_KERNEL_AVX512:
        return kestrin_perform_fast(w, bank_render_avx512);
    case KESTRIN_KERNEL_AVX2:
        return kestrin_perform_fast(w, bank_render_avx2);
    case KESTRIN_KERNEL_SSE2:
        return kestrin_perform_fast(w, bank_render_sse2);
    case KESTRIN_KERNEL_NEON:
        return kestrin_perform_fast(w, bank_render_neon);
    case KESTRIN_KERNEL_PORTABLE:
        return kestrin_perform_fast(w, bank_render_portable);
    default:
        return kestrin_perform_plain(w);
    }
}

void kestrin_dsp(t_kestrin *x, t_signal **sp)
{
    dsp_add(kestrin_perform, 4, sp[0]->s_vec, sp[1]->s_vec, (t_int)sp[0]->s_n, x);
}
