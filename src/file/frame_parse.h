// Large frames read with the worker pool: the buffered text of a frame is
// copied into a slot, cut at white space into pieces that the workers and the
// audio thread convert at once, and the numbers are put together in file
// order. Gives exactly what analysis_stream_read_frame gives (the numbers,
// the failure, the bytes taken); the audio thread never waits for a worker:
// a piece still being converted when it is needed is converted again.
// Host-free.
#pragma once

#include <stdint.h>

#include "file/analysis_stream.h"

struct frame_parse;

// For frames of npartials, outside the signal routine; NULL when frames that
// small are read faster alone, when there is no pool, or no memory. Grows the
// stream's buffer to hold a frame.
frame_parse *frame_parse_new(int32_t npartials, analysis_stream *r);
void frame_parse_free(frame_parse *p);
int32_t frame_parse_capacity(const frame_parse *p);

// As analysis_stream_read_frame (n at most the capacity).
int frame_parse_read(frame_parse *p, analysis_stream *r, float *amp, float *freq, int32_t n);
