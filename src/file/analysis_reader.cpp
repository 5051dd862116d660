/*
 * Numbers are taken with fscanf straight from the FILE, so after the header another reader can
 * carry on from its position. Frames go directly into the caller's arrays, and a failed read
 * leaves them partly overwritten.
 */
#include "file/analysis_reader.h"

int analysis_read_header(FILE *f, analysis_header *h)
{
    // Read wide so that an out-of-range integer saturates and is rejected
    // instead of wrapping into a plausible size.
    long long w, v;
    if (fscanf(f, "%lld", &w) != 1 || fscanf(f, "%lld", &v) != 1)
        return 0;
    // Testing v first avoids a division by zero; w / v >= 1 then bounds v by w, so both fit
    // int32_t.
    if (w < KESTRIN_MIN_WINDOW || w > KESTRIN_MAX_WINDOW || v <= 0 || w / v < 1)
        return 0;
    h->window = (int32_t)w;
    h->overlap = (int32_t)v;
    h->npartials = h->window / 2 - 1;
    h->hop = h->window / h->overlap;
    return 1;
}

static int read_numbers(FILE *f, float *dst, int32_t n)
{
    for (int32_t k = 0; k < n; k++) {
        double d;
        if (fscanf(f, "%lf", &d) != 1)
            return 0;
        dst[k] = (float)d;
    }
    return 1;
}

int analysis_read_frame(FILE *f, float *amp, float *freq, int32_t n)
{
    return read_numbers(f, amp, n) && read_numbers(f, freq, n);
}

void analysis_skip_header(FILE *f)
{
    long long w, v;
    if (fscanf(f, "%lld", &w) == 1)
        (void)fscanf(f, "%lld", &v);
}
