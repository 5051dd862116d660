// kestrin~: resynthesis of a spectral analysis file through a sine oscillator bank.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "file/analysis_reader.h"
#include "runtime/export.h"
#include "m_pd.h"

struct t_kestrin {
    t_object x_obj;
    t_float x_f;            // main signal inlet's scalar; never read
    int32_t x_tablesize;    // 1024
    float *x_table;         // one period of sine, x_tablesize entries
    FILE *x_file;           // open analysis file, or NULL
    float *x_prevamp;       // amplitudes where the crossfade starts
    float *x_amp;           // amplitudes where the crossfade ends
    float *x_freq;          // frequencies in Hz
    int32_t x_npartials;
    float *x_phase;         // frame-start phases, in table entries
    int32_t x_hop;          // analysis hop in samples
    int32_t x_framelen;     // current frame length in output samples
    float *x_incr;          // phase increments per output sample
    int32_t x_count;        // next sample's position in the frame; 0 starts a frame
    float x_curspeed;       // speed latched at the frame start
    float x_curpitch;       // pitch latched at the frame start
    float x_speed;          // last speed received
    float x_pitch;          // last pitch received
    float x_playing;        // 0 stopped, otherwise playing
    t_outlet *x_done;       // bangs at the end of the file

    // Implementation state.
    t_clock *x_clock;       // sends the end-of-file bang outside the signal routine
    t_canvas *x_canvas;     // patch that holds the object, for relative names
    float *x_bank;          // the one allocation behind the five partial arrays
    int x_hasframe;         // a frame has been read since the last bang
    int32_t *x_active;      // partials not silent in this frame, in order (in x_bank)
    int32_t x_nactive;
    uint32_t x_framestarts; // counts frame starts, so a stale x_active is seen
    uint32_t x_activeframe; // x_framestarts when x_active was made
    struct analysis_stream *x_reader;  // buffered frame reader on x_file
    struct render_ahead *x_ahead;      // groups of this frame rendered by the worker pool, or NULL
    struct frame_parse *x_parse;       // reads large frames with the worker pool, or NULL
    struct read_ahead *x_disk;   // x_file's bytes, read ahead on a thread; with x_file
    uint64_t x_waits;       // frame reads that waited for the disk, over the object's life
    uint32_t x_nextframe;   // x_framestarts when the next frame was last handed out
    uint64_t x_held;        // frames held because the disk was late, over the object's life
    uint64_t x_framesread;  // frames read since the bang
    int x_nowait;           // frames are never waited for: a late one is held
    int32_t x_pooled;       // partials reserved in the pool for x_ahead and x_parse
};

// 1 when frame reads wait for the disk, which keeps every sample exact: Pd
// runs -batch, and nobody listens as it renders. Otherwise a frame whose
// bytes are late is held (kestrin_advance). Set at setup; tests set it.
extern int kestrin_disk_waits;

// The padded table: x_table[-1] is the last entry, x_table[1024..1025] the first two.
enum { KESTRIN_TABLESIZE = 1024, KESTRIN_TABLEPAD_BEFORE = 1, KESTRIN_TABLEPAD_AFTER = 2 };

extern t_class *kestrin_class;

// Class and record (object_class.cpp).
KESTRIN_EXPORT void kestrin_tilde_setup(void);
void *kestrin_new(t_floatarg f);
void kestrin_free(t_kestrin *x);
void kestrin_ft2(t_kestrin *x, t_floatarg f);
void kestrin_ft3(t_kestrin *x, t_floatarg f);

// Analysis file (analysis_file.cpp).
void kestrin_anything(t_kestrin *x, t_symbol *s, int argc, t_atom *argv);
void kestrin_bang(t_kestrin *x);
// Reads the next frame into x_amp and x_freq after moving x_amp to x_prevamp;
// an amplitude that is not finite becomes 0. Returns 0 at the end of the
// file, or when the frame cannot be read whole; KESTRIN_LATE, with nothing
// read, when its bytes are not in memory yet and the object never waits.
enum { KESTRIN_LATE = 2 };
int kestrin_advance(t_kestrin *x);
// Frees x_ahead and x_parse and gives their room in the pool back.
void kestrin_leave_pool(t_kestrin *x);
// Signal routine, once a frame is under way (started: the caller has just
// started it), in blocks of `block`: hands out the next frame's text to the
// workers, and at later blocks the frame after it once the next one's
// numbers are there. Returns 1 when it handed out the next frame; 0 when it
// had done so already for this frame, the frame is not under way, or a
// worker still holds the parser's room, or a large frame's text is on its
// way (a later block asks again).
int kestrin_hand_out_next(t_kestrin *x, int started, int32_t block);
// Stops the read-ahead and closes the file, if one is open.
void kestrin_close(t_kestrin *x);
// Gives the partials' arrays back to the system.
void kestrin_free_bank(t_kestrin *x);
// From a worker, for the frame made ahead: the next frame's numbers once the
// workers have read them whole (1), not yet (0), or never (-1; -2 when the
// frame start has read them already). parse is the object's x_parse.
int kestrin_next_numbers(void *parse, float *amp, float *freq, int32_t n);

// Signal routine (synth/oscbank.cpp).
void kestrin_dsp(t_kestrin *x, t_signal **sp);
t_int *kestrin_perform(t_int *w);
