#include "file/number_text.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Leaves out what a reader does without: the 0 before the point ("0.25"
// as ".25") and the exponent's leading zeros ("1e-05" as "1e-5").
static int shorten(char *buf, int n)
{
    char *p = buf[0] == '-' ? buf + 1 : buf;
    if (p[0] == '0' && p[1] == '.') {
        memmove(p, p + 1, strlen(p));
        n--;
    }
    char *e = strchr(buf, 'e');
    if (e) {
        char *d = e + 1;
        if (*d == '-' || *d == '+')
            d++;
        char *z = d;
        while (*z == '0' && z[1])
            z++;
        if (z != d) {
            memmove(d, z, strlen(z) + 1);
            n -= (int)(z - d);
        }
    }
    return n;
}

// A whole number, as "%.0f" writes it (rounded to even, as llrint rounds)
// without its cost, which at the defaults is most of the writing.
static int whole_text(char *buf, long long r)
{
    char digits[24];
    int n = 0;
    unsigned long long u = r < 0 ? 0ULL - (unsigned long long)r : (unsigned long long)r;
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    int len = 0;
    if (r < 0)
        buf[len++] = '-';
    while (n)
        buf[len++] = digits[--n];
    buf[len] = '\0';
    return len;
}

int number_text(char *buf, float v, number_format f)
{
    if (v == 0.0f) {
        buf[0] = '0';
        buf[1] = '\0';
        return 1;
    }
    int n;
    if (!f.fixed)
        return shorten(buf, snprintf(buf, 48, "%.*g", f.digits, (double)v));
    // Past a billion, digits before the point say nothing more.
    if (fabsf(v) >= 1e9f)
        return shorten(buf, snprintf(buf, 48, "%.9g", (double)v));
    if (f.digits == 0)
        return whole_text(buf, llrint((double)v));
    n = snprintf(buf, 48, "%.*f", f.digits, (double)v);
    if (strchr(buf, '.')) {
        while (buf[n - 1] == '0')
            buf[--n] = '\0';
        if (buf[n - 1] == '.')
            buf[--n] = '\0';
    }
    if (strcmp(buf, "-0") == 0) {
        buf[0] = '0';
        buf[1] = '\0';
        return 1;
    }
    return shorten(buf, n);
}

float number_read_back(float v, number_format f)
{
    if (f.fixed && f.digits == 0 && fabsf(v) < 1e9f)
        return (float)llrint((double)v);
    char buf[48];
    number_text(buf, v, f);
    return (float)strtod(buf, nullptr);
}
