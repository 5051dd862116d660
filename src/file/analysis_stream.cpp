#include "file/analysis_stream.h"

#include "file/read_ahead.h"
#include "file/text_scan.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <fast_float/fast_float.h>

namespace {

const size_t kBufferSize = ANALYSIS_STREAM_BUFFER;
// Significant digits kept of a longer mantissa; the rest only say whether
// they were all zero. 800 decimal digits decide any double's rounding (the
// hardest needs 767); 32 hex digits are 128 bits.
const int kDecimalDigits = 800;
const int kHexDigits = 32;
// "-0x", the digits, a sticky digit, "p" or "e", an exponent, a NUL.
const size_t kScratch = 3 + kDecimalDigits + 1 + 1 + 24 + 1;
// Exponents far beyond any double's range give the same infinity or zero.
const long long kExponentLimit = 100000000;
const long long kExponentDigitsLimit = 1000000000000000LL;

}  // namespace

struct analysis_stream {
    FILE *file;
    read_ahead *ahead;  // the bytes' source in place of file, when set
    char *buf;          // own, or lent: text the stream reads and never writes
    size_t pos, end;
    size_t cap;         // bytes buf holds, besides the NUL
    char *own;          // its own buffer, of own_cap bytes and a NUL
    size_t own_cap;
    int lent;
    char scratch[kScratch];
};

analysis_stream *analysis_stream_new(void)
{
    analysis_stream *r = (analysis_stream *)calloc(1, sizeof(analysis_stream));
    if (!r)
        return NULL;
    r->buf = (char *)malloc(kBufferSize + 1);  // and a NUL after the data
    if (!r->buf) {
        free(r);
        return NULL;
    }
    r->cap = r->own_cap = kBufferSize;
    r->own = r->buf;
    return r;
}

void analysis_stream_free(analysis_stream *r)
{
    if (r) {
        free(r->own);
        free(r);
    }
}

// Back to its own buffer, empty: the lent text all read or dropped.
static void take_back(analysis_stream *r)
{
    r->buf = r->own;
    r->cap = r->own_cap;
    r->lent = 0;
    r->pos = r->end = 0;
    r->buf[0] = '\0';
}

void analysis_stream_reset(analysis_stream *r, FILE *f)
{
    take_back(r);
    r->file = f;
    r->ahead = NULL;
    r->pos = r->end = 0;
    r->buf[0] = '\0';
}

void analysis_stream_attach(analysis_stream *r, read_ahead *ra)
{
    analysis_stream_reset(r, NULL);
    r->ahead = ra;
}

// Up to max more bytes into dst, from the read-ahead or else the file.
static size_t refill(analysis_stream *r, char *dst, size_t max)
{
    if (r->ahead)
        return read_ahead_take(r->ahead, dst, max);
    return r->file ? fread(dst, 1, max, r->file) : 0;
}

static inline int next_char(analysis_stream *r)
{
    if (r->pos == r->end) {
        if (r->lent)
            take_back(r);
        size_t n = refill(r, r->buf, r->cap);
        if (n == 0)
            return EOF;
        r->pos = 0;
        r->end = n;
        r->buf[n] = '\0';  // stops the in-buffer scans, which then check for the end
    }
    return (unsigned char)r->buf[r->pos++];
}

// Gives back the character just read; the buffer still holds it.
static inline void unread(analysis_stream *r)
{
    r->pos--;
}

static inline int lower(int c)
{
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

static inline int is_digit(int c)
{
    return c >= '0' && c <= '9';
}

static inline int is_xdigit(int c)
{
    return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f');
}

// Matches the rest of a word such as "an" of "nan", in any case.
static int match(analysis_stream *r, const char *rest)
{
    for (; *rest; rest++)
        if (lower(next_char(r)) != *rest)
            return 0;
    return 1;
}

// Decimal text of e; |e| <= kExponentLimit. (Not std::to_chars: its digit
// table would be a symbol the external exports.)
static char *write_int(char *p, long long e)
{
    if (e < 0) {
        *p++ = '-';
        e = -e;
    }
    char tmp[24];
    int n = 0;
    do
        tmp[n++] = (char)('0' + e % 10);
    while ((e /= 10) != 0);
    while (n > 0)
        *p++ = tmp[--n];
    return p;
}

static double negate_if(int neg, double d)
{
    return neg ? -d : d;
}

// The significant digits of a mantissa, kept in the scratch buffer after
// room for "-0x", with the exponent they still need.
struct mantissa {
    int ndigits;        // kept, leading zeros skipped
    int sticky;         // a nonzero digit was dropped
    long long shift;    // decimal (or, for hex, binary) exponent of the kept digits
};

static void add_digit(analysis_stream *r, mantissa *m, int c, int fraction, int hex)
{
    int limit = hex ? kHexDigits : kDecimalDigits;
    int step = hex ? 4 : 1;
    if (m->ndigits == 0 && c == '0') {
        if (fraction)
            m->shift -= step;
    } else if (m->ndigits < limit) {
        r->scratch[3 + m->ndigits++] = (char)c;
        if (fraction)
            m->shift -= step;
    } else {
        m->sticky |= c != '0';
        if (!fraction)
            m->shift += step;
    }
}

// Hex digits kept (the first not zero) and a sticky flag, times 2^e, rounded
// to the nearest double, ties to even: exact integer work, no C library.
static double hex_to_double(const char *digits, int n, int sticky, long long e)
{
    // 16 digits hold 61 or more significant bits; later ones only stick.
    uint64_t q = 0;
    int i = 0;
    for (; i < n && i < 16; i++) {
        int c = lower(digits[i]);
        q = q << 4 | (uint64_t)(is_digit(c) ? c - '0' : c - 'a' + 10);
    }
    e += 4 * (long long)(n - i);
    for (; i < n; i++)
        sticky |= digits[i] != '0';
    while (!(q >> 63)) {
        q <<= 1;
        e--;
    }
    // The value is q * 2^e with q in [2^63, 2^64): its binary exponent is e + 63.
    long long be = e + 63;
    if (be > 1023)
        return INFINITY;
    long long drop = 11;  // bits below the 53 of a normal double
    if (be < -1022)
        drop += -1022 - be;
    if (drop > 64)
        return 0.0;  // below half the smallest subnormal
    uint64_t half = (uint64_t)1 << (drop - 1);
    uint64_t rest = drop == 64 ? q : q & ((half << 1) - 1);
    q = drop == 64 ? 0 : q >> drop;
    if (rest > half || (rest == half && (sticky || (q & 1))))
        q++;
    // q carries the implicit bit, so a carry out of the mantissa moves the
    // exponent up, to infinity at the top.
    uint64_t bits = (be < -1022 ? 0 : (uint64_t)(be + 1022) << 52) + q;
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

// The mantissa and exponent: hex digits by hex_to_double, decimal ones as
// text by fast_float, which gives the correctly rounded double (infinity on
// overflow, zero or a subnormal on underflow), as glibc's strtod does.
static double convert(analysis_stream *r, int neg, int hex, mantissa *m, long long exponent)
{
    if (m->ndigits == 0)
        return negate_if(neg, 0.0);
    char *digits = r->scratch + 3;
    char *p = digits + m->ndigits;
    long long e = m->shift + exponent;
    if (m->sticky && !hex) {
        *p++ = '1';
        e -= 1;
    }
    if (e > kExponentLimit)
        e = kExponentLimit;
    if (e < -kExponentLimit)
        e = -kExponentLimit;
    if (hex)
        return negate_if(neg, hex_to_double(digits, m->ndigits, m->sticky, e));
    *p++ = 'e';
    p = write_int(p, e);
    *p = '\0';
    double d = 0.0;
    fast_float::from_chars(digits, p, d);
    return negate_if(neg, d);
}

// Any number, wherever it lies: character by character, refilling the
// buffer as needed.
static int read_number_slow(analysis_stream *r, double *d)
{
    int c;
    do
        c = next_char(r);
    while (text_is_space(c));
    if (c == EOF)
        return 0;
    int neg = 0;
    if (c == '-' || c == '+') {
        neg = c == '-';
        c = next_char(r);
        if (c == EOF)
            return 0;
    }
    if (lower(c) == 'n') {
        if (!match(r, "an"))
            return 0;
        *d = negate_if(neg, NAN);
        return 1;
    }
    if (lower(c) == 'i') {
        if (!match(r, "nf"))
            return 0;
        c = next_char(r);
        if (lower(c) == 'i') {
            if (!match(r, "nity"))
                return 0;
        } else if (c != EOF) {
            unread(r);
        }
        *d = negate_if(neg, INFINITY);
        return 1;
    }

    // What "%lf" takes: digits, one point, then an exponent letter once a
    // digit was seen, a sign right after it, and digits.
    int hex = 0, got_digit = 0, got_dot = 0, got_e = 0, after_e = 0;
    int taken = 0;
    int expneg = 0, expdigits = 0;
    long long exponent = 0;
    mantissa m = {0, 0, 0};
    if (c == '0') {
        taken++;
        c = next_char(r);
        if (lower(c) == 'x') {
            hex = 1;
            taken++;
            c = next_char(r);
        } else {
            got_digit = 1;
        }
    }
    const int exp_char = hex ? 'p' : 'e';
    for (; c != EOF; c = next_char(r)) {
        int was_after_e = after_e;
        after_e = 0;
        if (is_digit(c) || (!got_e && hex && is_xdigit(c))) {
            got_digit = 1;
            if (got_e) {
                expdigits++;
                exponent = exponent * 10 + (c - '0');
                if (exponent > kExponentDigitsLimit)
                    exponent = kExponentDigitsLimit;
            } else {
                add_digit(r, &m, c, got_dot, hex);
            }
        } else if (was_after_e && (c == '-' || c == '+')) {
            expneg = c == '-';
        } else if (got_digit && !got_e && lower(c) == exp_char) {
            got_e = got_dot = 1;
            after_e = 1;
        } else if (!got_dot && c == '.') {
            got_dot = 1;
        } else {
            unread(r);
            break;
        }
        taken++;
    }
    // Nothing taken, only "0x", or no digit (as ".") is not a number.
    if (taken == 0 || (hex && taken == 2) || (!hex && !got_digit))
        return 0;
    *d = convert(r, neg, hex, &m, expdigits ? (expneg ? -exponent : exponent) : 0);
    return 1;
}

// Powers of ten that are exact doubles.
static const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The common case: a plain decimal number that ends inside the buffer.
// Returns -1 (having taken only white space) for anything else. The NUL after
// the data ends every loop; reaching it means the number may go on.
static inline int read_decimal_in_buffer(analysis_stream *r, double *d)
{
    const char *b = r->buf, *p = b + r->pos, *end = b + r->end;
    while (text_is_space(*p))
        p++;
    r->pos = (size_t)(p - b);
    const char *num = p;
    int neg = 0;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        if (*p == '+')
            num++;
        p++;
    }
    // A hex prefix, or a "0" whose next character is not here yet.
    if (p + 1 >= end || (p[0] == '0' && lower(p[1]) == 'x'))
        return -1;
    // Up to 19 digits in an integer; more go to from_chars.
    uint64_t mant = 0;
    const char *first = p;
    for (; is_digit(*p); p++)
        mant = mant * 10 + (uint64_t)(*p - '0');
    int ndigits = (int)(p - first), scale = 0;
    if (*p == '.') {
        const char *frac = ++p;
        for (; is_digit(*p); p++)
            mant = mant * 10 + (uint64_t)(*p - '0');
        scale = -(int)(p - frac);
        ndigits -= scale;
    }
    if (ndigits == 0)
        return -1;
    if (lower(*p) == 'e') {
        p++;
        int expneg = 0, e = 0;
        if (*p == '+' || *p == '-')
            expneg = *p++ == '-';
        for (; is_digit(*p); p++)
            if (e < 100000)
                e = e * 10 + (*p - '0');
        scale += expneg ? -e : e;
    }
    if (p >= end)
        return -1;
    if (ndigits <= 19 && mant == 0) {
        *d = negate_if(neg, 0.0);
    } else if (ndigits <= 19 && mant <= (1ull << 53) && scale >= -22 && scale <= 22) {
        // Both operands exact: one correctly rounded operation, as strtod rounds.
        double m = (double)mant;
        *d = negate_if(neg, scale < 0 ? m / kPow10[-scale] : m * kPow10[scale]);
    } else {
        // fast_float reads the same text as strtod: "1e+" is 1, as for "%lf".
        fast_float::from_chars_result res = fast_float::from_chars(num, p, *d);
        if (res.ec != std::errc())
            return -1;
    }
    r->pos = (size_t)(p - b);
    return 1;
}

int analysis_stream_read_number(analysis_stream *r, double *d)
{
    int got = read_decimal_in_buffer(r, d);
    return got >= 0 ? got : read_number_slow(r, d);
}

int analysis_stream_read_frame(analysis_stream *r, float *amp, float *freq, int32_t n)
{
    double d;
    for (int32_t k = 0; k < n; k++) {
        if (!analysis_stream_read_number(r, &d))
            return 0;
        amp[k] = (float)d;
    }
    for (int32_t k = 0; k < n; k++) {
        if (!analysis_stream_read_number(r, &d))
            return 0;
        freq[k] = (float)d;
    }
    return 1;
}

size_t analysis_stream_lend(analysis_stream *r, char *dst, size_t want, size_t cap, int *at_end)
{
    *at_end = 0;
    if (want > cap)
        want = cap;
    size_t len = r->end - r->pos;
    if (len > cap)
        return 0;  // does not fit: the stream reads on as it was
    if (dst != r->buf + r->pos)
        memmove(dst, r->buf + r->pos, len);  // dst may be the text lent now
    while (len < want) {
        // No more than asked for: the workers convert all of it.
        size_t n = refill(r, dst + len, want - len);
        if (n == 0) {
            *at_end = 1;
            break;
        }
        len += n;
    }
    dst[len] = '\0';
    r->buf = dst;
    r->pos = 0;
    r->end = len;
    r->cap = cap;
    r->lent = 1;
    return len;
}

size_t analysis_stream_buffered(const analysis_stream *r)
{
    return r->end - r->pos;
}

void analysis_stream_consume(analysis_stream *r, size_t n)
{
    r->pos += n;
}

int analysis_parse_range(const char *text, size_t len, float *out, int max, int *failed, size_t *end)
{
    // A stream of its own over the range, with no file: its end is EOF.
    analysis_stream v;
    v.file = NULL;
    v.ahead = NULL;
    v.buf = (char *)text;  // only read: refills happen only with a file
    v.pos = 0;
    v.end = len;
    v.cap = len;
    v.own = NULL;
    v.own_cap = 0;
    v.lent = 0;
    *failed = 0;
    *end = 0;
    int count = 0;
    double d;
    while (count < max) {
        while (v.pos < len && text_is_space((unsigned char)text[v.pos]))
            v.pos++;
        if (v.pos == len)
            break;
        if (!analysis_stream_read_number(&v, &d)) {
            *failed = 1;
            break;
        }
        out[count++] = (float)d;
        *end = v.pos;
    }
    return count;
}
