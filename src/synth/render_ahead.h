// Groups of samples of an object's current frame, rendered ahead by the
// worker pool. At a frame start the audio thread copies the frame's partials
// into a free slot and publishes its groups; workers render them in order, a
// bounded distance ahead (farther at frames of more partials, where a block
// the signal routine renders itself takes longer); the signal routine copies
// the groups that are done and renders the others itself, so it never waits.
// While a frame plays, one worker makes the next frame as its start would
// publish it and renders its first groups; the next frame start takes that
// when it latched the same speed, pitch and rate, and otherwise publishes as
// before. When there is no next frame to read ahead (most often the end of
// the file), that worker makes frame 1 as the start right after a bang makes
// it, so that a restart from the end-of-file bang takes it too. Host-free.
#pragma once

#include <stdint.h>

#include "synth/bank_kernel.h"

// Samples per group, counted from the frame's first sample; at frames of
// many sounding partials the first 256 samples come in groups of 16 or 8, so
// that a frame start shares its first blocks among the workers in short pieces.
enum { RENDER_AHEAD_GROUP = 32 };

struct render_ahead;

// Outside the signal routine. new returns NULL when there is no pool or no
// memory; the table must outlive the record. free waits for the workers to
// leave it and drops the object's use of the pool.
render_ahead *render_ahead_new(int32_t npartials, const float *table);
void render_ahead_free(render_ahead *r);
// Room for npartials (dropping the published frame); 0 leaves no room at all.
int render_ahead_grow(render_ahead *r, int32_t npartials);
int32_t render_ahead_capacity(const render_ahead *r);
// Samples the signal routine took from the workers so far.
int64_t render_ahead_copied(const render_ahead *r);
// Samples of a frame the workers may render ahead of the one playing.
int32_t render_ahead_lead(const render_ahead *r);

// 1 when a frame of this much work goes to the pool.
int render_ahead_pays(int32_t nactive, int32_t framelen);

// Signal routine, at a frame start (count 0): publishes the frame (run as
// the kernel sees it) under a tag that names it. Returns 0 when the frame
// stays with the audio thread: too little work, or every slot still held by
// a slow worker. In that last case render_ahead_publish_due says so at the
// frame's later blocks, which publish it again from count, the next sample
// they play, once a slot is free.
int render_ahead_publish(render_ahead *r, const bank_run *run, bank_kernel kernel, uint32_t frame, int32_t count);
int render_ahead_publish_due(const render_ahead *r, uint32_t frame);

// Drops the published frame (its end, a bang, an open). Never blocks.
void render_ahead_cut(render_ahead *r);

// What the next frame start will latch, as seen now, and where its numbers
// come from. At adoption, the same fields as that frame start latched them.
struct render_ahead_next {
    uint32_t frame;       // the next frame's tag
    int32_t npartials;
    int32_t framelen;     // the current frame's length, by which its phases move on
    int32_t nextlen;      // the next frame's length
    int32_t tablesize;
    float speed, pitch, sr;
    int first;            // 1 for frame 1 read right after a bang
    // From a worker: the next frame's numbers, 1 when given, 0 not yet, -1
    // never (they must be read at its start: the file may end there), -2
    // never (its start has read them). ctx must outlive the job:
    // render_ahead_settle before it goes.
    int (*numbers)(void *ctx, float *amp, float *freq, int32_t n);
    void *numbers_ctx;
};

// Signal routine, after a frame start: a worker makes the frame after it from
// the current amplitudes, phases and increments (all partials). freq1, when
// the current frame is frame 1 (its frequencies, amp its amplitudes), keeps
// frame 1's numbers until the next open. Never blocks; does nothing while a
// slow worker still makes the last one, or holds every slot: then
// render_ahead_next_due(in->frame) says so, for a later block of the
// current frame to call this again.
void render_ahead_speculate(render_ahead *r, const render_ahead_next *in, const float *amp,
                            const float *phase, const float *incr, const float *freq1,
                            bank_kernel kernel);
int render_ahead_next_due(const render_ahead *r, uint32_t frame);
// Signal routine: the frame after this one is to be made from a later block
// of it, which render_ahead_next_due(frame) tells.
void render_ahead_next_later(render_ahead *r, uint32_t frame);

// Signal routine, at a frame start instead of publish: takes the frame made
// ahead when it was made for this start (key) and this run; returns 0 and
// drops it otherwise.
int render_ahead_adopt(render_ahead *r, const render_ahead_next *key, const bank_run *run,
                       bank_kernel kernel, uint32_t frame);

// The next frame is not what was made. Never blocks.
void render_ahead_drop_next(render_ahead *r);
// A bang: drops the published frame, and the next one unless it is frame 1.
// An open: drops both, and frame 1's numbers. Never block.
void render_ahead_bang(render_ahead *r);
void render_ahead_open(render_ahead *r);

// Outside the signal routine: drops everything and waits for the workers to
// leave the record, so that a numbers source may be freed.
void render_ahead_settle(render_ahead *r);

// Frame starts that took a frame made ahead, and of them frame 1 after a
// bang, for tests and benchmarks.
int64_t render_ahead_made(const render_ahead *r);
int64_t render_ahead_made_first(const render_ahead *r);
// Frames published after their start, as their blocks found a slot free.
int64_t render_ahead_late_publishes(const render_ahead *r);
// 1 while a frame made ahead waits for its start, for tests; and while one
// handed out is still to be made.
int render_ahead_next_made(const render_ahead *r);
int render_ahead_next_making(const render_ahead *r);

// Outside the signal routine: for a host that renders offline, where no
// block has a deadline, the signal routine spends a wait for a group a worker
// is writing on rendering a later group of the frame itself. Off by default.
void render_ahead_offline(render_ahead *r, int on);
// Groups it rendered so, for tests and benchmarks.
int64_t render_ahead_lent(const render_ahead *r);

// Samples from count, at most len and not past their group: copies them and
// returns how many when a worker has rendered them for this frame; otherwise
// returns minus how many the caller renders itself (all of len when the frame
// was not published).
int32_t render_ahead_take(render_ahead *r, uint32_t frame, float *out, int32_t count, int32_t len);

// Every sample before count has been played: frees their room for groups further on.
void render_ahead_played(render_ahead *r, uint32_t frame, int32_t count);
