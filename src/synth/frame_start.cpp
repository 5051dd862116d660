#include "synth/frame_start.h"

#include <string.h>

#include "synth/partial_loops.h"
#include "synth/render_ahead.h"

int32_t kestrin_framelen(int32_t hop, float speed)
{
    double len = (double)((float)hop / speed) + 0.5;
    if (!(len >= 1.0 && len < 2147483648.0))
        return 0;
    return (int32_t)len;
}

float kestrin_pick_speed(float speed, float curspeed, int32_t hop)
{
    if (speed == 0.0f || kestrin_framelen(hop, speed))
        return speed;
    if (curspeed == 0.0f || kestrin_framelen(hop, curspeed))
        return curspeed;
    return 1.0f;
}

int kestrin_frame_start(t_kestrin *x)
{
    float speed = kestrin_pick_speed(x->x_speed, x->x_curspeed, x->x_hop);
    int late = 0;
    // Speed 0 holds the current frame; right after a bang frame 1 is read first.
    if (speed == 0.0f && x->x_hasframe) {
        memcpy(x->x_prevamp, x->x_amp, (size_t)x->x_npartials * sizeof(float));
    } else {
        int got = kestrin_advance(x);
        if (!got) {
            x->x_playing = 0;
            x->x_count = 0;
            // Sent from a clock: a receiver may change the signal graph, which
            // must not happen while the host is running it.
            clock_delay(x->x_clock, 0);
            return 0;
        }
        // The disk is late: the frame in force (silence right after a bang)
        // is held for a hop, as speed 0 holds it, and the read tried again.
        late = got == KESTRIN_LATE;
    }
    if (!late) {
        x->x_hasframe = 1;
        x->x_curspeed = speed;
    }
    x->x_framestarts++;
    x->x_curpitch = x->x_pitch;
    x->x_framelen = speed == 0.0f || late ? x->x_hop : kestrin_framelen(x->x_hop, speed);
    kestrin_increments(x->x_incr, x->x_freq, x->x_npartials, x->x_curpitch, (float)x->x_tablesize, sys_getsr());
    return 1;
}

void kestrin_frame_end(t_kestrin *x)
{
    if (x->x_ahead)
        render_ahead_cut(x->x_ahead);  // its groups are of no use now
    x->x_count = 0;
    kestrin_wrap_phases(x->x_phase, x->x_incr, x->x_npartials, (float)x->x_framelen, x->x_tablesize);
}
