// Frames read with the worker pool: the buffered text of a frame is moved
// into one of the object's slots, cut at white space into pieces that the workers
// convert, and the numbers are put together in file order. The next frame's
// text is handed out as soon as a frame has been read, so that workers
// convert it while the frame plays; a large frame's remaining text is also
// cut and converted by the workers and the audio thread at once. Gives
// exactly what analysis_stream_read_frame gives (the numbers, the failure,
// the bytes taken); the audio thread never waits for a worker: a piece still
// being converted when it is needed is converted again.
// Host-free.
#pragma once

#include <stdint.h>

#include "file/analysis_stream.h"

struct frame_parse;

// For frames of npartials, outside the signal routine; NULL when frames that
// small are read faster alone, when there is no pool, or no memory. Grows the
// stream's buffer to hold a frame.
frame_parse *frame_parse_new(int32_t npartials, analysis_stream *r);
// The stream reads a frame's text where the parser holds it: reset the
// stream first, unless it has read all of it.
void frame_parse_free(frame_parse *p);
int32_t frame_parse_capacity(const frame_parse *p);

// As analysis_stream_read_frame (n at most the capacity): takes the numbers
// handed out by frame_parse_ahead, converting what no worker has, then
// reads on.
int frame_parse_read(frame_parse *p, analysis_stream *r, float *amp, float *freq, int32_t n);

// After a frame was read: hands out the text of the next frame of n for the
// workers to convert. Reads no number; never blocks on a worker. 1 when
// handed out, 0 when there is no text to hand out, -1 when a worker still
// holds the room for it, or when a large frame's text has been moved only in
// part: worth asking again a little later. A call moves a bounded amount of
// text, or more when that would take more than `calls` calls.
int frame_parse_ahead(frame_parse *p, analysis_stream *r, int32_t n, int32_t calls);

// After a hand-out, at a later block: once the workers have converted the
// next frame's numbers and they hold the whole frame, hands out the text of
// the frame after it as well (frames of fewer than 4096 partials), which the
// next frame_parse_ahead, after the next read, then hands out at once.
// Reads no number and never waits: 1 when handed out, 0 when not (yet).
int frame_parse_queue(frame_parse *p, analysis_stream *r, int32_t n);

// From a worker: the numbers of the frame handed out, when all of its text is
// converted (the pieces nobody has taken are converted here) and it holds the
// whole frame: 1, and amp and freq filled; 0 when another worker is still
// converting; -1 when they must be read at its start (no text was handed
// out, or it does not hold the whole frame); -2 when the text handed out has
// been read or dropped since.
int frame_parse_peek(frame_parse *p, float *amp, float *freq, int32_t n);

// The stream was moved (a bang, an open, a close): the text handed out is
// not what comes next. NULL is fine.
void frame_parse_drop(frame_parse *p);
