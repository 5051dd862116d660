#include "synth/table_lookup.h"

#include <math.h>

#include "synth/lagrange4.h"
#include "synth/phase_wrap.h"

// Floats in [-2^31, 2^31) truncate to a 32-bit integer.
static inline int in_int_range(float x)
{
    return x >= -2147483648.0f && x < 2147483648.0f;
}

float interp4(const float *table, float x, int32_t n)
{
    if (!isfinite(x))
        return 0.0f;
    // Beyond the integer range a float is a whole number; fmodf reduces it exactly.
    if (!in_int_range(x))
        x = fmodf(x, (float)n);
    int32_t i = (int32_t)x;
    float f = x - (float)i;
    int32_t j = i % n;
    if (j < 0)
        j += n;
    return lagrange4(table[(j - 1 + n) % n], table[j], table[(j + 1) % n], table[(j + 2) % n], f);
}

float modS(float x, int32_t n)
{
    return wrap_phase(x, n);
}
