#include "runtime/nonfinite.h"

#include <string.h>

namespace {

// All exponent bits set is an infinity or a NaN: mask 0 for those, all ones
// for the rest.
inline uint32_t keep_mask(uint32_t u)
{
    return (uint32_t)((u & 0x7f800000u) == 0x7f800000u) - 1u;
}

}  // namespace

int32_t kestrin_zero_nonfinite(float *v, int32_t n)
{
    // Eight at a time through an array of fixed length, without branches,
    // which the compiler turns into vector code at -O2 (a plain loop it
    // leaves scalar there).
    uint32_t kept = 0;
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint32_t u[8];
        memcpy(u, v + i, sizeof u);
        for (int j = 0; j < 8; j++) {
            uint32_t m = keep_mask(u[j]);
            u[j] &= m;
            kept += m & 1u;
        }
        memcpy(v + i, u, sizeof u);
    }
    for (; i < n; i++) {
        uint32_t u;
        memcpy(&u, v + i, sizeof u);
        uint32_t m = keep_mask(u);
        u &= m;
        kept += m & 1u;
        memcpy(v + i, &u, sizeof u);
    }
    return n - (int32_t)kept;
}
