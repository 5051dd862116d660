// The two ways through the signal routine: the plain one, written as the
// steps read and kept as the reference, and the vector one, which renders
// the same samples bit for bit.
#pragma once

#include <math.h>

#include "object/kestrin.h"
#include "runtime/nonfinite.h"
#include "synth/bank_kernel.h"

t_int *kestrin_perform_plain(t_int *w);
t_int *kestrin_perform_fast(t_int *w, bank_kernel kernel);

// A block's samples that are not finite made +0. A double-precision Pd's
// samples are doubles, holding the routine's floats.
static inline void kestrin_zero_nonfinite_out(t_sample *out, int n)
{
#if PD_FLOATSIZE == 32
    kestrin_zero_nonfinite(out, n);
#else
    for (int i = 0; i < n; i++)
        if (!isfinite(out[i]))
            out[i] = 0.0;
#endif
}
