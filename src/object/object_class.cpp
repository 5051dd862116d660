// The kestrin~ class: setup, constructor, destructor and the two float inlets.
#include <stddef.h>
#include <stdlib.h>

#include "runtime/command_line.h"
#include "file/analysis_stream.h"
#include "file/frame_parse.h"
#include "synth/kernel_select.h"
#include "object/kestrin.h"
#include "synth/render_ahead.h"
#include "synth/sine_table.h"

t_class *kestrin_class;
int kestrin_disk_waits;

static_assert((int)KESTRIN_SINE_TABLE_SIZE == (int)KESTRIN_TABLESIZE, "one table size");

static void kestrin_tick(t_kestrin *x)
{
    outlet_bang(x->x_done);
}

void *kestrin_new(t_floatarg)
{
    t_kestrin *x = (t_kestrin *)pd_new(kestrin_class);
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, gensym("float"), gensym("ft2"));
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, gensym("float"), gensym("ft3"));
    outlet_new(&x->x_obj, gensym("signal"));
    x->x_done = outlet_new(&x->x_obj, gensym("bang"));

    // One allocation with guard entries around the period, so that the four
    // interpolation taps can be read without wrapping.
    x->x_tablesize = KESTRIN_TABLESIZE;
    float *padded = (float *)malloc(
        (KESTRIN_TABLEPAD_BEFORE + KESTRIN_TABLESIZE + KESTRIN_TABLEPAD_AFTER) * sizeof(float));
    if (!padded) {
        pd_free(&x->x_obj.ob_pd);
        return NULL;
    }
    x->x_table = padded + KESTRIN_TABLEPAD_BEFORE;
    for (int32_t i = 0; i < x->x_tablesize; i++)
        x->x_table[i] = kestrin_sine_table[i];
    x->x_table[-1] = x->x_table[x->x_tablesize - 1];
    x->x_table[x->x_tablesize] = x->x_table[0];
    x->x_table[x->x_tablesize + 1] = x->x_table[1];

    x->x_file = NULL;
    x->x_prevamp = x->x_amp = x->x_freq = x->x_phase = x->x_incr = NULL;
    x->x_npartials = 0;
    x->x_hop = 0;
    x->x_framelen = 0;
    x->x_count = 0;
    x->x_speed = x->x_curspeed = 1.0f;
    x->x_pitch = x->x_curpitch = 1.0f;
    x->x_playing = 0;

    x->x_clock = clock_new(x, (t_method)kestrin_tick);
    x->x_canvas = canvas_getcurrent();
    x->x_bank = NULL;
    x->x_hasframe = 0;
    x->x_active = NULL;
    x->x_nactive = 0;
    x->x_framestarts = 0;
    x->x_activeframe = ~0u;
    x->x_reader = NULL;
    x->x_ahead = NULL;
    x->x_parse = NULL;
    x->x_disk = NULL;
    x->x_waits = 0;
    x->x_nextframe = 0;
    x->x_held = 0;
    x->x_framesread = 0;
    x->x_nowait = 0;
    x->x_pooled = 0;
    return x;
}

// KESTRIN_WAIT_LOG names a file that each object, when freed, appends its
// counts of waits for the disk and of frames held for it to: tests read it,
// Pd's console stays quiet.
static void log_waits(t_kestrin *x)
{
    const char *path = getenv("KESTRIN_WAIT_LOG");
    FILE *f = path ? fopen(path, "a") : NULL;
    if (f) {
        fprintf(f, "waits %llu held %llu\n", (unsigned long long)x->x_waits,
                (unsigned long long)x->x_held);
        fclose(f);
    }
}

void kestrin_free(t_kestrin *x)
{
    kestrin_leave_pool(x);  // first: workers may be reading the table
    if (x->x_clock)
        clock_free(x->x_clock);
    kestrin_close(x);
    log_waits(x);
    kestrin_free_bank(x);
    analysis_stream_free(x->x_reader);
    if (x->x_table)
        free(x->x_table - KESTRIN_TABLEPAD_BEFORE);
}

// A double-precision Pd passes doubles: kept as floats, the arithmetic is
// the single-precision build's.
void kestrin_ft2(t_kestrin *x, t_floatarg f)
{
    x->x_speed = (float)f;
}

void kestrin_ft3(t_kestrin *x, t_floatarg f)
{
    x->x_pitch = (float)f;
}

// One class for every Pd instance in the process: Pd gives each instance that
// exists or comes later its own copy of the methods. A host that calls this
// in each of its instances gets the class made once.
KESTRIN_EXPORT void kestrin_tilde_setup(void)
{
    if (kestrin_class)
        return;
    kestrin_kernel_init();
    // Pd keeps -batch to itself; its command line tells.
    kestrin_disk_waits = os_command_line_flag("-batch", "-nobatch");
    kestrin_class = class_new(gensym("kestrin~"), (t_newmethod)kestrin_new,
                              (t_method)kestrin_free, sizeof(t_kestrin), CLASS_DEFAULT,
                              A_DEFFLOAT, A_NULL);
    class_domainsignalin(kestrin_class, (int)offsetof(t_kestrin, x_f));
    class_addmethod(kestrin_class, (t_method)kestrin_dsp, gensym("dsp"), A_CANT, A_NULL);
    class_addbang(kestrin_class, (t_method)kestrin_bang);
    class_addanything(kestrin_class, (t_method)kestrin_anything);
    class_addmethod(kestrin_class, (t_method)kestrin_ft2, gensym("ft2"), A_FLOAT, A_NULL);
    class_addmethod(kestrin_class, (t_method)kestrin_ft3, gensym("ft3"), A_FLOAT, A_NULL);
}
