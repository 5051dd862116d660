// Interpolated, wrapping reads of a table holding one period, and phase wrapping.
#pragma once

#include <stdint.h>

#include "runtime/export.h"

// Four-point (cubic Lagrange) interpolation at position x of a table of n
// entries, with circular taps. Non-finite positions give 0.
KESTRIN_EXPORT float interp4(const float *table, float x, int32_t n);

// x wrapped by n, keeping its sign and fraction. Non-finite values give 0.
KESTRIN_EXPORT float modS(float x, int32_t n);
