// The two ways through the signal routine: the plain one, written as the
// steps read and kept as the reference, and the vector one, which renders
// the same samples bit for bit.
#pragma once

#include "object/kestrin.h"
#include "synth/bank_kernel.h"

t_int *kestrin_perform_plain(t_int *w);
t_int *kestrin_perform_fast(t_int *w, bank_kernel kernel);
