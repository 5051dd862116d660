// The four-point Lagrange polynomial of interp4, operation for operation, for
// interp4 itself and for the portable kernel. Static inline and included by
// no vector kernel, so no copy built with other instructions is shared.
#pragma once

static inline float lagrange4(float ym1, float y0, float y1, float y2, float f)
{
    float t0 = ((-f) * (f - 1.0f) * (f - 2.0f) * ym1) / 6.0f;
    float t1 = ((1.0f + f) * (f - 1.0f) * (f - 2.0f) * y0) * 0.5f;
    float t2 = ((f - 2.0f) * (f * (1.0f + f)) * y1) * (-0.5f);
    float t3 = ((f - 1.0f) * (f * (1.0f + f)) * y2) / 6.0f;
    return ((t0 + t1) + t2) + t3;
}
