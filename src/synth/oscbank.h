// The two ways through the signal routine: the plain one, written as the
// steps read and kept as the reference, and the vector one, which renders
// the same samples bit for bit.
#pragma once

#include "object/kestrin.h"
#include "synth/bank_kernel.h"

t_int *kestrin_perform_plain(t_int *w);
t_int *kestrin_perform_fast(t_int *w, bank_kernel kernel);

// A sum of finite terms can still overflow float (huge amplitudes on many
// partials): every sample of out that is not finite becomes 0, and every
// other stays as it is. Both ways through end with it.
void kestrin_zero_nonfinite(float *out, int n);
