#include "file/text_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Bytes that no number holds ("%lf" takes digits, signs, a point, hex digits,
// x, p, and the letters of nan, inf and infinity) and that are not white
// space: the reader stops at the first, so no byte after it is ever read.
inline int stops_numbers(int c)
{
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || text_is_space(c))
        return 0;
    int l = c | 0x20;
    return !((l >= 'a' && l <= 'f') || l == 'x' || l == 'p' || l == 'n' || l == 'i' || l == 't' ||
             l == 'y');
}

// Squeezes p[i..n) to p[*k..): the byte-at-a-time pass, from a position.
void squeeze_from(char *p, size_t i, size_t n, size_t *k, int *in, int *stopped)
{
    for (; i < n; i++) {
        int c = (unsigned char)p[i];
        int space = text_is_space(c);
        if (space && !*in)
            continue;
        p[(*k)++] = (char)c;
        *in = !space;
        if (stops_numbers(c)) {
            *stopped = 1;
            return;
        }
    }
}

uint64_t token_ends_from(const char *p, size_t i, size_t n, int *in)
{
    uint64_t ends = 0;
    int was = *in;
    for (; i < n; i++) {
        int space = text_is_space((unsigned char)p[i]);
        ends += (uint64_t)(was & space);
        was = !space;
    }
    *in = was;
    return ends;
}

#if defined(__SSE2__)

// Bits set in a 16-bit mask, without the POPCNT instruction x86-64 may lack.
inline unsigned ones16(unsigned v)
{
    v = v - ((v >> 1) & 0x5555u);
    v = (v & 0x3333u) + ((v >> 2) & 0x3333u);
    v = (v + (v >> 4)) & 0x0F0Fu;
    return (v + (v >> 8)) & 0x1Fu;
}

// A bit a byte: white space.
inline unsigned space_bits(__m128i v)
{
    __m128i blank = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
    __m128i c = _mm_sub_epi8(v, _mm_set1_epi8('\t'));  // \t to \r: 0 to 4
    __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(c, _mm_set1_epi8(4)), c);
    return (unsigned)_mm_movemask_epi8(_mm_or_si128(blank, ctl));
}

// A bit a byte of plain decimal text (digits, signs, points, e and E, white
// space), none of which stops numbers; other bytes go a byte at a time.
inline unsigned plain_bits(__m128i v)
{
    __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    __m128i plain = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
    plain = _mm_or_si128(plain, _mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
    plain = _mm_or_si128(plain, _mm_cmpeq_epi8(v, _mm_set1_epi8('-')));
    plain = _mm_or_si128(plain, _mm_cmpeq_epi8(v, _mm_set1_epi8('+')));
    __m128i e = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('e'));
    return (unsigned)_mm_movemask_epi8(_mm_or_si128(plain, e)) | space_bits(v);
}

#endif

}  // namespace

size_t text_squeeze_bytes(char *p, size_t n, int *in_token, int *stopped)
{
    size_t k = 0;
    int in = *in_token != 0;
    squeeze_from(p, 0, n, &k, &in, stopped);
    *in_token = in;
    return k;
}

uint64_t text_token_ends_bytes(const char *p, size_t n, int *in_token)
{
    int in = *in_token != 0;
    uint64_t ends = token_ends_from(p, 0, n, &in);
    *in_token = in;
    return ends;
}

#if defined(__SSE2__)

size_t text_squeeze(char *p, size_t n, int *in_token, int *stopped)
{
    size_t i = 0, k = 0;
    int in = *in_token != 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(p + i));
        if (plain_bits(v) != 0xFFFF) {
            int stop = 0;
            squeeze_from(p, i, i + 16, &k, &in, &stop);
            if (stop) {
                *stopped = 1;
                *in_token = in;
                return k;
            }
            continue;
        }
        unsigned s = space_bits(v);
        // White space after white space, this chunk's or the byte before it.
        unsigned drop = s & ((s << 1) | (unsigned)!in) & 0xFFFF;
        if (!drop) {
            // k <= i: the store reaches no byte not yet loaded.
            _mm_storeu_si128((__m128i *)(p + k), v);
            k += 16;
        } else {
            alignas(16) char b[16];
            _mm_store_si128((__m128i *)b, v);
            for (unsigned keep = ~drop & 0xFFFF; keep; keep &= keep - 1)
                p[k++] = b[__builtin_ctz(keep)];
        }
        in = !(s >> 15);
    }
    squeeze_from(p, i, n, &k, &in, stopped);
    *in_token = in;
    return k;
}

uint64_t text_token_ends(const char *p, size_t n, int *in_token)
{
    size_t i = 0;
    uint64_t ends = 0;
    unsigned in = *in_token != 0;
    for (; i + 16 <= n; i += 16) {
        unsigned s = space_bits(_mm_loadu_si128((const __m128i *)(p + i)));
        unsigned word = ~s & 0xFFFF;  // bytes in a token
        ends += ones16(s & ((word << 1) | in));
        in = word >> 15;
    }
    int was = (int)in;
    ends += token_ends_from(p, i, n, &was);
    *in_token = was;
    return ends;
}

#else

size_t text_squeeze(char *p, size_t n, int *in_token, int *stopped)
{
    return text_squeeze_bytes(p, n, in_token, stopped);
}

uint64_t text_token_ends(const char *p, size_t n, int *in_token)
{
    return text_token_ends_bytes(p, n, in_token);
}

#endif
