// A buffered reader of analysis-file frames that reads numbers exactly as
// fscanf's "%lf" does (same text taken, same doubles, same failures), without
// the C library's per-number cost. Reads the open stream in chunks, one frame
// at a time; allocates only when made. Host-free, for tests, tools and fuzzers.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct analysis_stream;

// A reader with its buffers; NULL when out of memory.
analysis_stream *analysis_stream_new(void);
void analysis_stream_free(analysis_stream *r);

// Reads from f's current position on. Call again after f is repositioned.
void analysis_stream_reset(analysis_stream *r, FILE *f);

// Reads the bytes of a read-ahead (read_ahead.h) from its next take on.
struct read_ahead;
void analysis_stream_attach(analysis_stream *r, read_ahead *ra);

// One number as "%lf" reads it. Returns 1 and sets *d, or 0 at the end of the
// file or at text that does not begin a number.
int analysis_stream_read_number(analysis_stream *r, double *d);

// One frame of n amplitudes and n frequencies, each rounded to float.
// Returns 1 only when all 2n numbers were read, as analysis_read_frame does.
int analysis_stream_read_frame(analysis_stream *r, float *amp, float *freq, int32_t n);

// For readers that convert numbers on other threads (frame_parse.cpp).
// The stream's own buffer: text it has read ahead of the numbers taken.
#define ANALYSIS_STREAM_BUFFER 16384
// Moves the buffered text not yet read into dst, then reads on into it until
// it holds want bytes or cap, or the file ends (*at_end); dst[len] is NUL
// (dst holds cap + 1 bytes). The stream then reads that text from dst, which
// it never writes, until all of it is read or it is reset: until then dst must
// not change. dst may be the text lent now. Returns the bytes, 0 (nothing
// moved) when what is buffered does not fit in cap.
size_t analysis_stream_lend(analysis_stream *r, char *dst, size_t want, size_t cap, int *at_end);
// Bytes of text buffered and not yet read: after a lend, what it lent.
size_t analysis_stream_buffered(const analysis_stream *r);
// Marks the first n bytes of that text read.
void analysis_stream_consume(analysis_stream *r, size_t n);

// The numbers of text[0..len) as the stream reads them, at most max, each
// rounded to float; *end is the offset just after the last (0 with none). The
// text must end after white space, or at its end, or before a NUL. Returns how
// many; *failed is 1 when text that is not a number stopped it, before the
// end or max.
int analysis_parse_range(const char *text, size_t len, float *out, int max, int *failed, size_t *end);
