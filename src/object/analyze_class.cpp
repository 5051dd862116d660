// The kestrin-analyze class: settings, and a write that copies the array in
// pieces on Pd's thread, analyses it on its own thread, and reports from a
// clock, so that Pd's scheduler is never held for long and only Pd's thread
// calls Pd.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analysis/analysis_job.h"
#include "runtime/os_thread.h"
#include "object/kestrin_analyze.h"

// A write is driven by the clock: kestrin_analyze_write checks everything and opens the output,
// then each kestrin_analyze_tick either copies a piece, polls the thread or collects the result. A
// job that is not null marks a write under way, and copying tells the tick which phase it is in.
// Every write that got as far as having a job ends through stop, whether it succeeded, failed, or
// was cut short by freeing the object or by the exit. Settings are copied into the job, so
// messages during a write affect only the next one.
t_class *kestrin_analyze_class;

// A piece of the copy: about a millisecond's work, however long the array.
static const int copy_piece = 1 << 18;
// How often the clock looks at the thread, in ms of Pd's time.
static const double poll_ms = 20;

// The job is owned here and deleted by stop. While copying is true the job is not null, and its
// samples below index copied are filled.
struct analyze_state {
    analysis_settings settings;
    analysis_job *job = nullptr;   // the write under way, or null
    t_symbol *array = nullptr;     // while copying
    long long copied = 0;
    bool copying = false;
    float shown = -1;              // the last progress sent
};

// The objects with a write under way. "pd quit" exits without freeing the
// patches: at the exit each write is stopped and its temporary file removed.
// Under the process lock, for a host with several Pd instances on threads.
static std::vector<t_kestrin_analyze *> writing;

static void stop(t_kestrin_analyze *x);

// Each stop takes its object off the list through set_writing, so the list shrinks every round and
// the loop ends.
static void stop_all_at_exit(void)
{
    for (;;) {
        os_process_lock();
        t_kestrin_analyze *x = writing.empty() ? nullptr : writing.back();
        // Released before stop, which takes the same lock in set_writing.
        os_process_unlock();
        if (!x)
            return;
        stop(x);
    }
}

static void set_writing(t_kestrin_analyze *x, bool on)
{
    os_process_lock();
    // Removing first keeps an object on the list at most once, and makes switching off harmless
    // for one that is not listed, as when stop finds no write.
    writing.erase(std::remove(writing.begin(), writing.end(), x), writing.end());
    if (on)
        writing.push_back(x);
    os_process_unlock();
}

static void fail(const std::string &why)
{
    // The text goes in as an argument, so a % in a file or array name is not read as a format.
    post("kestrin-analyze: %s", why.c_str());
}

static std::string number(double v)
{
    // %g prints 1024.5 as it is and 4 without trailing zeros, where std::to_string would give
    // 4.000000.
    char buf[32];
    snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

static bool set_window(analyze_state &st, t_float f)
{
    // A NaN fails the first test, as it equals nothing, and an infinity fails the range, so the
    // cast below only sees values an int holds. A refused value leaves the old setting.
    if (f != floorf(f) || f < KESTRIN_MIN_WINDOW || f > KESTRIN_MAX_WINDOW) {
        fail("window must be a whole number from 4 to 131072, not " + number(f));
        return false;
    }
    st.settings.window = (int)f;
    return true;
}

static bool set_overlap(analyze_state &st, t_float f)
{
    // The lower bound also keeps the division window / overlap in kestrin_analyze_write from
    // dividing by zero. The two settings are compared only there, since either may be changed
    // first.
    if (f != floorf(f) || f < 1 || f > KESTRIN_MAX_WINDOW) {
        fail("overlap must be a whole number of at least 1, not " + number(f));
        return false;
    }
    st.settings.overlap = (int)f;
    return true;
}

static bool set_floor(analyze_state &st, const t_atom *a)
{
    // Tested before the type check below, which refuses every other symbol. Minus infinity lies
    // below any finite level.
    if (a->a_type == A_SYMBOL && strcmp(a->a_w.w_symbol->s_name, "none") == 0) {
        st.settings.floor_db = -INFINITY;
        return true;
    }
    if (a->a_type != A_FLOAT || a->a_w.w_float > 0) {
        fail("floor must be a level in dB at most 0, e.g. -90, or none");
        return false;
    }
    st.settings.floor_db = a->a_w.w_float;
    return true;
}

// A bad argument posts its message and leaves the default, and the object is still made. Places
// are fixed: a symbol in the first leaves the window alone, and the second still sets the overlap.
void *kestrin_analyze_new(t_symbol *, int argc, t_atom *argv)
{
    t_kestrin_analyze *x = (t_kestrin_analyze *)pd_new(kestrin_analyze_class);
    // Made with new because pd_new runs no C++ constructors, and the state's defaults come from
    // its initialisers.
    x->x_state = new analyze_state;
    // [kestrin-analyze W V FLOOR], each optional.
    analyze_state &st = *x->x_state;
    if (argc > 0 && argv[0].a_type == A_FLOAT)
        set_window(st, argv[0].a_w.w_float);
    if (argc > 1 && argv[1].a_type == A_FLOAT)
        set_overlap(st, argv[1].a_w.w_float);
    if (argc > 2)
        set_floor(st, &argv[2]);
    x->x_written = outlet_new(&x->x_obj, &s_symbol);
    x->x_progress = outlet_new(&x->x_obj, &s_float);
    x->x_canvas = canvas_getcurrent();
    x->x_clock = clock_new(x, (t_method)kestrin_analyze_tick);
    return x;
}

// Ends the write under way, if any, leaving no file.
static void stop(t_kestrin_analyze *x)
{
    analyze_state &st = *x->x_state;
    if (st.job) {
        analysis_job_cancel(*st.job);
        delete st.job;
    }
    // With the job null, a second stop has nothing to delete and a tick returns at once.
    st.job = nullptr;
    st.copying = false;
    clock_unset(x->x_clock);
    set_writing(x, false);
}

void kestrin_analyze_free(t_kestrin_analyze *x)
{
    // First, as it still uses the clock and the state freed below.
    stop(x);
    clock_free(x->x_clock);
    delete x->x_state;
}

// On failure why holds the message. The words belong to Pd's array, so they are used only until
// control goes back to Pd, and looked up anew after that.
static t_garray *find_array(t_symbol *name, t_word **words, int *n, std::string &why)
{
    t_garray *a = (t_garray *)pd_findbyclass(name, garray_class);
    if (!a) {
        why = std::string(name->s_name) + ": no such array";
        return nullptr;
    }
    if (!garray_getfloatwords(a, n, words)) {
        why = std::string(name->s_name) + ": not an array of numbers";
        return nullptr;
    }
    return a;
}

void kestrin_analyze_write(t_kestrin_analyze *x, t_symbol *, int argc, t_atom *argv)
{
    analyze_state &st = *x->x_state;
    if (argc != 2 || argv[0].a_type != A_SYMBOL || argv[1].a_type != A_SYMBOL) {
        fail("write needs a FILE and an ARRAY: write voice.txt voice");
        return;
    }
    const char *file = argv[0].a_w.w_symbol->s_name;
    t_symbol *array = argv[1].a_w.w_symbol;
    if (st.job) {
        fail(std::string(file) + ": a write is already running, to " + st.job->writer.path);
        return;
    }
    std::string why;
    t_word *words;
    int n;
    if (!find_array(array, &words, &n, why)) {
        fail(why);
        return;
    }
    const analysis_settings &s = st.settings;
    if (n <= 0) {
        fail(std::string(array->s_name) + ": the array is empty");
        return;
    }
    if (n < s.window) {
        long long fits = analysis_largest_window(n);
        fail(std::string(array->s_name) + ": the sound is " + std::to_string(n) +
             " samples long, shorter than one window of " + std::to_string(s.window) + ": " +
             (fits ? "window " + std::to_string(fits) + " or less fits"
                   : std::string("no window fits (the smallest is 4)")));
        return;
    }
    // Whole-number division: window 1024 with overlap 8 gives a hop of 128, but window 4 with
    // overlap 8 gives 0 and is refused.
    if (s.window / s.overlap < 1) {
        fail(std::string(file) + ": overlap " + std::to_string(s.overlap) + " exceeds window " +
             std::to_string(s.window) + ": the hop W/V must be at least 1");
        return;
    }
    // Relative to the patch's folder, as [soundfiler] writes.
    char path[MAXPDSTRING];
    if (x->x_canvas)
        canvas_makefilename(x->x_canvas, (char *)file, path, MAXPDSTRING);
    else
        snprintf(path, sizeof path, "%s", file);
    analysis_job *job = new analysis_job;
    if (!analysis_job_alloc(*job, n)) {
        delete job;
        fail(std::string(array->s_name) + ": no memory for a copy of " + std::to_string(n) +
             " samples");
        return;
    }
    // Opened before any sample is copied, so that a bad path is reported at once.
    if (!analysis_writer_open(job->writer, path, s.window, s.overlap, why)) {
        delete job;
        fail(why);
        return;
    }
    job->settings = s;
    job->name = array->s_name;
    job->samplerate = sys_getsr();
    st.job = job;
    set_writing(x, true);
    st.array = array;
    st.copied = 0;
    st.copying = true;
    st.shown = -1;
    // The first piece is copied right away; an array of up to 262144 samples has its thread
    // started before this returns.
    kestrin_analyze_tick(x);
}

// Copies the next piece; the array is looked up again each time, as the
// patch may have changed it in between.
static void copy_piece_of(t_kestrin_analyze *x)
{
    analyze_state &st = *x->x_state;
    analysis_job &job = *st.job;
    std::string why;
    t_word *words;
    int n;
    if (!find_array(st.array, &words, &n, why) || n != job.length) {
        // Still empty when the array was found but its length differs from the job's, which would
        // no longer match the copy.
        if (why.empty())
            why = std::string(st.array->s_name) + ": changed size while it was being read";
        stop(x);
        fail(why);
        return;
    }
    // An array of 600000 samples takes three pieces, ending at 262144, 524288 and 600000.
    long long end = st.copied + copy_piece < n ? st.copied + copy_piece : n;
    for (long long i = st.copied; i < end; i++)
        job.samples[i] = words[i].w_float;
    st.copied = end;
    if (end < n) {
        clock_delay(x->x_clock, 1);
        return;
    }
    st.copying = false;
    if (!analysis_job_start(job)) {
        // Built before stop, which deletes the job that holds both strings.
        why = job.writer.path + ": " + job.why;
        stop(x);
        fail(why);
        return;
    }
    outlet_float(x->x_progress, 0);
    st.shown = 0;
    clock_delay(x->x_clock, poll_ms);
}

void kestrin_analyze_tick(t_kestrin_analyze *x)
{
    analyze_state &st = *x->x_state;
    if (!st.job)
        return;
    if (st.copying) {
        copy_piece_of(x);
        return;
    }
    analysis_job &job = *st.job;
    if (!analysis_job_finished(job)) {
        // Relaxed is enough: the value is only shown, and no other data is read on the strength of
        // it.
        float p = job.progress.load(std::memory_order_relaxed);
        // An unchanged value is not sent again, and 1 is kept back until the write is known to
        // have succeeded.
        if (p != st.shown && p < 1)
            outlet_float(x->x_progress, st.shown = p);
        clock_delay(x->x_clock, poll_ms);
        return;
    }
    analysis_job_join(job);
    bool written = job.written;
    // Copied out because stop deletes the job. Stopping before the outlets fire lets a patch that
    // answers them with another write find none running.
    std::string path = job.writer.path, why = job.why;
    stop(x);
    if (!written) {
        fail(why);
        return;
    }
    // Right outlet before left, as is usual in Pd: the progress is complete when the file's name
    // arrives.
    outlet_float(x->x_progress, 1);
    outlet_symbol(x->x_written, gensym(path.c_str()));
}

void kestrin_analyze_window(t_kestrin_analyze *x, t_floatarg f)
{
    set_window(*x->x_state, f);
}

void kestrin_analyze_overlap(t_kestrin_analyze *x, t_floatarg f)
{
    set_overlap(*x->x_state, f);
}

void kestrin_analyze_floor(t_kestrin_analyze *x, t_symbol *, int argc, t_atom *argv)
{
    if (argc != 1) {
        fail("floor needs one level in dB, e.g. -90, or none");
        return;
    }
    set_floor(*x->x_state, argv);
}

KESTRIN_EXPORT void kestrin_analyze_setup(void)
{
    // Once, however many times a host with several instances calls it.
    if (kestrin_analyze_class)
        return;
    kestrin_analyze_class = class_new(gensym("kestrin-analyze"), (t_newmethod)kestrin_analyze_new,
                                      (t_method)kestrin_analyze_free, sizeof(t_kestrin_analyze),
                                      CLASS_DEFAULT, A_GIMME, A_NULL);
    class_addmethod(kestrin_analyze_class, (t_method)kestrin_analyze_write, gensym("write"),
                    A_GIMME, A_NULL);
    class_addmethod(kestrin_analyze_class, (t_method)kestrin_analyze_window, gensym("window"),
                    A_FLOAT, A_NULL);
    class_addmethod(kestrin_analyze_class, (t_method)kestrin_analyze_overlap, gensym("overlap"),
                    A_FLOAT, A_NULL);
    // Takes any atoms, since the level may be a number or the symbol none.
    class_addmethod(kestrin_analyze_class, (t_method)kestrin_analyze_floor, gensym("floor"),
                    A_GIMME, A_NULL);
    atexit(stop_all_at_exit);
}

// Pd looks for this name when it loads the class by itself: a character that C names cannot hold,
// here the hyphen, is spelled as its hex code.
KESTRIN_EXPORT void setup_kestrin0x2danalyze(void)
{
    kestrin_analyze_setup();
}
