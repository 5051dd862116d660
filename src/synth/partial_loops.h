// The loops over every partial at a frame's start and end: increments,
// phases moved on and wrapped, and the list of sounding partials. Four
// partials at a time where there is SSE2 (every x86-64), with the same
// operations in the same order as one at a time, so the same floats.
// Host-free.
#pragma once

#include <stdint.h>

// incr[k] = ((pitch * freq[k]) * tablesize) / sr
void kestrin_increments(float *incr, const float *freq, int32_t n, float pitch, float tablesize, float sr);

// phase[k] = wrap_phase((len * incr[k]) + phase[k], size)
void kestrin_wrap_phases(float *phase, const float *incr, int32_t n, float len, int32_t size);

// The partials whose amplitude is not exactly 0 at both ends of the frame,
// in order, into active; returns how many.
int32_t kestrin_list_sounding(const float *prevamp, const float *amp, int32_t *active, int32_t n);
