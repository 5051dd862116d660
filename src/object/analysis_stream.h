// A buffered reader of analysis-file frames that reads numbers exactly as
// fscanf's "%lf" does (same text taken, same doubles, same failures), without
// the C library's per-number cost. Reads the open stream in chunks, one frame
// at a time; allocates only when made. Host-free, for tests, tools and fuzzers.
#pragma once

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
