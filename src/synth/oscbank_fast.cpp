// The vector way through the signal routine. Frame starts and ends are the
// plain routine's; in between, a kernel renders each run of samples that lies
// inside one frame, summing only the partials that are not silent.
#include <string.h>

#include "synth/frame_start.h"
#include "synth/oscbank.h"
#include "synth/partial_loops.h"
#include "synth/render_ahead.h"
#include "synth/table_lookup.h"

// Up to this many partials, a frame start that took a frame made ahead also
// hands out the next one (copies of a few tens of kB); above, the block
// after it does, as after any other start, and the frame after it is made
// from the block after that: the copies of its text and of the partials'
// state are each a good part of a block at large frames.
static const int32_t kHandOutAtStart = 4096;

// Partials whose amplitude is exactly 0 at both ends of the crossfade add
// only zeros (interp4 is always finite), so they can be left out.
static void list_active(t_kestrin *x)
{
    x->x_nactive = kestrin_list_sounding(x->x_prevamp, x->x_amp, x->x_active, x->x_npartials);
    x->x_activeframe = x->x_framestarts;
}

// One sample over every partial, as the plain routine sums it.
static float sample_all(const t_kestrin *x, int32_t count)
{
    double r = (double)count / (double)x->x_framelen;
    double w0 = 1.0 - r;
    float sum = 0.0f;
    for (int32_t k = 0; k < x->x_npartials; k++) {
        float p = ((float)count * x->x_incr[k]) + x->x_phase[k];
        float s = interp4(x->x_table, p, x->x_tablesize);
        sum = (float)((double)sum +
                      (double)s * ((double)x->x_prevamp[k] * w0 + (double)x->x_amp[k] * r));
    }
    return sum;
}

static int is_negative_zero(float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u == 0x80000000u;
}

static bank_run frame_run(const t_kestrin *x)
{
    bank_run run;
    run.table = x->x_table;
    run.prevamp = x->x_prevamp;
    run.amp = x->x_amp;
    run.phase = x->x_phase;
    run.incr = x->x_incr;
    run.active = x->x_active;
    run.nactive = x->x_nactive;
    run.framelen = x->x_framelen;
    return run;
}

// What a frame start latches, as the frame made ahead records it.
static render_ahead_next next_key(const t_kestrin *x, uint32_t frame, float speed)
{
    render_ahead_next k;
    memset(&k, 0, sizeof k);
    k.frame = frame;
    k.npartials = x->x_npartials;
    k.framelen = x->x_framelen;
    k.nextlen = speed == 0.0f ? x->x_hop : kestrin_framelen(x->x_hop, speed);
    k.tablesize = x->x_tablesize;
    k.speed = speed;
    k.pitch = x->x_pitch;
    k.sr = sys_getsr();
    return k;
}

// The next frame made ahead, for the speed and pitch received so far; not
// while frozen (the frame is held, not read) or without numbers read ahead.
static void speculate(t_kestrin *x, bank_kernel kernel)
{
    float speed = kestrin_pick_speed(x->x_speed, x->x_curspeed, x->x_hop);
    if (!x->x_parse || speed == 0.0f)
        return;
    render_ahead_next in = next_key(x, x->x_framestarts + 1, speed);
    in.numbers = kestrin_next_numbers;
    in.numbers_ctx = x->x_parse;
    // Frame 1's numbers are in x_amp and x_freq while only it has been read
    // (a freeze holds them), kept for the restart at the next bang.
    const float *freq1 = x->x_framesread == 1 ? x->x_freq : NULL;
    render_ahead_speculate(x->x_ahead, &in, x->x_amp, x->x_phase, x->x_incr, freq1, kernel);
}

// Frame positions count..count+len-1 into out.
static void render_run(t_kestrin *x, bank_kernel kernel, float *out, int32_t count, int32_t len)
{
    if (x->x_nactive == 0) {
        memset(out, 0, len * sizeof(float));  // a sum of +0 and -0 terms is +0
        return;
    }
    bank_run run = frame_run(x);
    if (!x->x_ahead) {
        kernel(&run, out, count, len);
    } else {
        // Groups the workers have rendered are copied; the rest rendered here.
        for (int32_t i = 0; i < len;) {
            int32_t n = render_ahead_take(x->x_ahead, x->x_framestarts, out + i, count + i, len - i);
            if (n < 0) {
                n = -n;
                kernel(&run, out + i, count + i, n);
            }
            i += n;
        }
    }
    // A sum that underflowed to -0 turns +0 when a skipped +0 term is added.
    if (x->x_nactive < x->x_npartials)
        for (int32_t i = 0; i < len; i++)
            if (is_negative_zero(out[i]))
                out[i] = sample_all(x, count + i);
}

// The kernels write floats. A double-precision Pd's samples are doubles: the
// floats go through a block on the stack and are widened, which is exact.
static void render_samples(t_kestrin *x, bank_kernel kernel, t_sample *out, int32_t len)
{
#if PD_FLOATSIZE == 32
    render_run(x, kernel, out, x->x_count, len);
#else
    enum { kWiden = 64 };
    float buf[kWiden];
    for (int32_t i = 0; i < len; i += kWiden) {
        int32_t n = len - i < kWiden ? len - i : kWiden;
        render_run(x, kernel, buf, x->x_count + i, n);
        for (int32_t j = 0; j < n; j++)
            out[i + j] = buf[j];
    }
#endif
}

t_int *kestrin_perform_fast(t_int *w, bank_kernel kernel)
{
    t_sample *out = (t_sample *)w[2];
    int n = (int)w[3];
    t_kestrin *x = (t_kestrin *)w[4];

    if (x->x_playing == 0.0f || n <= 0) {
        if (n > 0)
            memset(out, 0, n * sizeof(t_sample));
        return w + 5;
    }
    // The frame may have started on the plain path.
    if (x->x_count != 0 && x->x_activeframe != x->x_framestarts)
        list_active(x);
    // A frame whose start found every slot held by a slow worker: its groups
    // first, before the frame after it takes a slot that came free.
    if (x->x_ahead && x->x_count != 0 && render_ahead_publish_due(x->x_ahead, x->x_framestarts)) {
        bank_run run = frame_run(x);
        render_ahead_publish(x->x_ahead, &run, kernel, x->x_framestarts, x->x_count);
    }
    // Mid-frame, where the phases are the frame start's: the frame after it,
    // handed out now or tried again after a slow worker kept it from a slot.
    if (kestrin_hand_out_next(x, 0, n) && x->x_ahead) {
        if (x->x_npartials <= kHandOutAtStart)
            speculate(x, kernel);
        else
            render_ahead_next_later(x->x_ahead, x->x_framestarts + 1);
    } else if (x->x_ahead && x->x_count != 0 && render_ahead_next_due(x->x_ahead, x->x_framestarts + 1))
        speculate(x, kernel);
    int i = 0;
    while (i < n) {
        if (x->x_count == 0) {
            uint64_t read = x->x_framesread;
            if (!kestrin_frame_start(x)) {
                memset(out + i, 0, (n - i) * sizeof(t_sample));
                break;
            }
            list_active(x);
            if (x->x_ahead) {
                bank_run run = frame_run(x);
                render_ahead_next key = next_key(x, x->x_framestarts, x->x_curspeed);
                key.first = read == 0 && x->x_framesread == 1;  // frame 1, right after a bang
                if (render_ahead_adopt(x->x_ahead, &key, &run, kernel, x->x_framestarts)) {
                    // The start was light: the frame after it is handed out
                    // now, so that the workers start on it a block earlier.
                    if (x->x_npartials <= kHandOutAtStart && kestrin_hand_out_next(x, 1, n))
                        speculate(x, kernel);
                } else {
                    // A frame still being made for this start is of no use
                    // now: its groups are not rendered for nothing.
                    render_ahead_drop_next(x->x_ahead);
                    render_ahead_publish(x->x_ahead, &run, kernel, x->x_framestarts, 0);
                }
            }
        }
        int32_t left = x->x_framelen - x->x_count;
        int32_t len = n - i < left ? n - i : left;
        render_samples(x, kernel, out + i, len);
        x->x_count += len;
        i += len;
        if (x->x_ahead)
            render_ahead_played(x->x_ahead, x->x_framestarts, x->x_count);
        if (x->x_count == x->x_framelen)
            kestrin_frame_end(x);
    }
    // As the plain routine does: a sum that overflowed goes out as 0.
    kestrin_zero_nonfinite_out(out, n);
    return w + 5;
}
