// Floats that are not finite, made 0: for amplitudes as a frame is read and
// for each block of output. Host-free; allocates nothing.
#pragma once

#include <stdint.h>

// Every NaN and infinity in v[0..n) becomes +0; every other value keeps its
// bits. Returns how many there were.
int32_t kestrin_zero_nonfinite(float *v, int32_t n);
