// modS, operation for operation, inline for the loops that wrap every
// partial's phase at a frame's end. Static inline and included by no vector
// kernel, so no copy built with other instructions is shared.
#pragma once

#include <math.h>
#include <stdint.h>

// x wrapped by n, keeping its sign and fraction; non-finite values give 0.
// The quotient is C's, truncated toward 0; for a power of two (the table's
// 1024) the same multiple of n is found without a division.
static inline float wrap_phase(float x, int32_t n)
{
    // Floats in [-2^31, 2^31) truncate to a 32-bit integer; NaN is not in it.
    if (!(x >= -2147483648.0f && x < 2147483648.0f))
        return isfinite(x) ? fmodf(x, (float)n) : 0.0f;
    int32_t i = (int32_t)x;
    int32_t whole;
    if (n > 0 && (n & (n - 1)) == 0) {
        int32_t rem = (int32_t)((uint32_t)i & (uint32_t)(n - 1));  // i mod n, in [0, n)
        if (i < 0 && rem != 0)
            rem -= n;  // the remainder of a division truncated toward 0
        whole = i - rem;
    } else {
        whole = (i / n) * n;
    }
    return x - (float)whole;
}
