// The portable kernel: plain C++ for any CPU, summing the partials that are
// not silent in the plain routine's order. The padded table gives the four
// taps without wrapping; positions interp4 reduces another way (huge or not
// finite) go to interp4 itself.
#include "synth/bank_kernel.h"
#include "synth/lagrange4.h"
#include "synth/table_lookup.h"

namespace {

const int32_t kTableSize = 1024;

inline float lookup(const float *table, float x)
{
    // Also false for NaN.
    if (!(x >= -2147483648.0f && x < 2147483648.0f))
        return interp4(table, x, kTableSize);
    int32_t i = (int32_t)x;
    float f = x - (float)i;
    int32_t j = i & (kTableSize - 1);  // i % 1024, made non-negative
    return lagrange4(table[j - 1], table[j], table[j + 1], table[j + 2], f);
}

}  // namespace

void bank_render_portable(const bank_run *run, float *out, int32_t count, int32_t len)
{
    for (int32_t n = 0; n < len; n++) {
        int32_t c = count + n;
        double r = (double)c / (double)run->framelen;
        double w0 = 1.0 - r;
        float sum = 0.0f;
        for (int32_t a = 0; a < run->nactive; a++) {
            int32_t k = run->active[a];
            float p = ((float)c * run->incr[k]) + run->phase[k];
            float s = lookup(run->table, p);
            sum = (float)((double)sum +
                          (double)s * ((double)run->prevamp[k] * w0 + (double)run->amp[k] * r));
        }
        out[n] = sum;
    }
}
