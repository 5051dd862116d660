// What happens at the first sample of every frame: read or hold the frame,
// latch speed and pitch, fix the frame length and the phase increments.
#pragma once

#include "object/kestrin.h"

// Frame length for a hop at a speed: hop / speed rounded half up. Returns 0
// when that is not a length in [1, 2^31), as for speeds <= 0, NaN, inf or tiny.
int32_t kestrin_framelen(int32_t hop, float speed);

// The speed that a frame start latches: the one received if it gives a frame
// length (0 freezes), else the one in force, else 1.
float kestrin_pick_speed(float speed, float curspeed, int32_t hop);

// Starts a frame at x_count 0. Returns 0 when the file has ended: the object
// is then stopped and the end-of-file bang is scheduled.
int kestrin_frame_start(t_kestrin *x);

// Ends a frame: count back to 0 and every phase moved on by the frame's
// length and wrapped, so the next frame starts where the oscillator would be.
void kestrin_frame_end(t_kestrin *x);
