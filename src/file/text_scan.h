// The read-ahead's passes over the bytes it reads: squeezing white space and
// counting tokens. Sixteen bytes at a time with SSE2 (every x86-64), a byte
// at a time elsewhere and on any sixteen that hold a byte other than plain
// decimal text; both give the same bytes and counts.
#pragma once

#include <stddef.h>
#include <stdint.h>

// White space as "%lf" skips it: space, \t, \n, \v, \f and \r.
static inline int text_is_space(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Squeezes p[0..n) in place, after a byte that was in a token when
// *in_token: a byte of white space after white space is dropped, and the
// text ends after a byte that stops numbers (*stopped). Returns the bytes kept.
size_t text_squeeze(char *p, size_t n, int *in_token, int *stopped);

// Tokens that end (a byte that is not white space followed by one that is)
// in p[0..n), after a byte that was in a token when *in_token.
uint64_t text_token_ends(const char *p, size_t n, int *in_token);

// The same a byte at a time: what the passes above must match.
size_t text_squeeze_bytes(char *p, size_t n, int *in_token, int *stopped);
uint64_t text_token_ends_bytes(const char *p, size_t n, int *in_token);
