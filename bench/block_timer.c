/* block_timer~: times the signal routines that run between two points of a
 * patch, block by block, for the real-time benchmarks.
 *
 *   [block_timer~ start ID]        put before the objects to time
 *   [block_timer~ stop ID FILE N]  put after them; keeps up to N blocks
 *
 * Both pass their signal through. Pd runs a signal chain in order, so the
 * start of ID runs just before the object fed by it and the stop just after
 * the object feeding it. The stop writes "start_ns duration_ns" per block to
 * FILE on "write" (send it before "; pd quit", which frees nothing) and
 * when it is freed; the start times give the period between blocks. Nothing
 * is allocated while DSP runs. With BLOCK_TIMER_CPU=1 in the environment the
 * durations are the audio thread's own CPU time, which leaves out the time
 * other jobs on a loaded machine take its core. Build: the block_timer
 * target, into BUILD/bench/; load with -path BUILD/bench. Summary:
 * bench/block_times.py. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "m_pd.h"

#define MAX_IDS 16

typedef struct {
    t_symbol *id;
    long long start;  /* when the start object last ran, in ns */
    long long start_cpu;  /* the thread's CPU time then */
} t_slot;

static t_slot slots[MAX_IDS];

static t_slot *slot_for(t_symbol *id)
{
    for (int i = 0; i < MAX_IDS; i++)
        if (slots[i].id == id)
            return &slots[i];
    for (int i = 0; i < MAX_IDS; i++)
        if (!slots[i].id) {
            slots[i].id = id;
            return &slots[i];
        }
    return NULL;
}

static long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int use_cpu;

static long long cpu_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

typedef struct {
    t_object x_obj;
    t_float x_f;
    int x_stop;
    t_slot *x_slot;
    t_symbol *x_file;
    long long *x_times; /* pairs: start, duration */
    long x_max, x_n;
} t_block_timer;

static t_class *block_timer_class;

static t_int *block_timer_perform(t_int *w)
{
    t_block_timer *x = (t_block_timer *)w[1];
    t_sample *in = (t_sample *)w[2], *out = (t_sample *)w[3];
    int n = (int)w[4];
    long long t = now_ns(), c = use_cpu ? cpu_ns() : t;
    if (in != out)
        memmove(out, in, n * sizeof(t_sample));
    if (!x->x_stop) {
        x->x_slot->start = t;
        x->x_slot->start_cpu = c;
    } else if (x->x_n < x->x_max) {
        x->x_times[2 * x->x_n] = x->x_slot->start;
        x->x_times[2 * x->x_n + 1] = c - x->x_slot->start_cpu;
        x->x_n++;
    }
    return w + 5;
}

static void block_timer_dsp(t_block_timer *x, t_signal **sp)
{
    dsp_add(block_timer_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec, (t_int)sp[0]->s_n);
}

static void block_timer_write(t_block_timer *x)
{
    if (!x->x_stop || !x->x_file || !*x->x_file->s_name)
        return;
    FILE *f = fopen(x->x_file->s_name, "w");
    if (!f) {
        pd_error(x, "block_timer~: cannot write %s", x->x_file->s_name);
        return;
    }
    for (long i = 0; i < x->x_n; i++)
        fprintf(f, "%lld %lld\n", x->x_times[2 * i], x->x_times[2 * i + 1]);
    fclose(f);
}

static void *block_timer_new(t_symbol *role, t_symbol *id, t_symbol *file, t_floatarg max)
{
    t_block_timer *x = (t_block_timer *)pd_new(block_timer_class);
    x->x_stop = role == gensym("stop");
    x->x_slot = slot_for(id);
    x->x_file = file;
    x->x_max = max > 0 ? (long)max : 1000000;
    x->x_n = 0;
    x->x_times = x->x_stop ? (long long *)calloc(2 * (size_t)x->x_max, sizeof(long long)) : NULL;
    if (!x->x_slot || (x->x_stop && !x->x_times)) {
        pd_error(x, "block_timer~: out of slots or memory");
        free(x->x_times);
        pd_free(&x->x_obj.ob_pd);
        return NULL;
    }
    outlet_new(&x->x_obj, gensym("signal"));
    return x;
}

static void block_timer_free(t_block_timer *x)
{
    block_timer_write(x);
    free(x->x_times);
}

void block_timer_tilde_setup(void)
{
    const char *cpu = getenv("BLOCK_TIMER_CPU");
    use_cpu = cpu && *cpu && strcmp(cpu, "0") != 0;
    block_timer_class = class_new(gensym("block_timer~"), (t_newmethod)block_timer_new,
                                  (t_method)block_timer_free, sizeof(t_block_timer), CLASS_DEFAULT,
                                  A_DEFSYM, A_DEFSYM, A_DEFSYM, A_DEFFLOAT, A_NULL);
    CLASS_MAINSIGNALIN(block_timer_class, t_block_timer, x_f);
    class_addmethod(block_timer_class, (t_method)block_timer_dsp, gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(block_timer_class, (t_method)block_timer_write, gensym("write"), A_NULL);
}
