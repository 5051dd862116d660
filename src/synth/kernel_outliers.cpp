// The vector kernels' rare lanes: positions that are not finite or lie
// beyond the 32-bit range, which interp4 reduces its own way. Plain code in
// a file of its own, so every kernel shares it whatever its instruction set.
#include "synth/bank_kernel.h"
#include "synth/table_lookup.h"

void bank_fix_lookups(const bank_run *run, const int32_t *active, int m, int32_t count,
                      int group, float *s)
{
    for (int a = 0; a < m; a++) {
        int32_t k = active[a];
        for (int l = 0; l < group; l++) {
            float p = ((float)(count + l) * run->incr[k]) + run->phase[k];
            if (!(p > -2147483648.0f && p < 2147483648.0f))
                s[a * group + l] = interp4(run->table, p, 1024);
        }
    }
}
