/*
 * Runs analysis_write on a background thread and hands the result back through the job. The host
 * allocates and fills the samples, starts the job, polls it, then joins. The thread holds a plain
 * pointer to the job, so the job must outlive it.
 */
#include "analysis/analysis_job.h"

#include "runtime/os_thread.h"

static void report(void *state, double fraction)
{
    ((analysis_job *)state)->progress.store((float)fraction, std::memory_order_relaxed);
}

static void run(void *arg)
{
    analysis_job &j = *(analysis_job *)arg;
    analysis_memory m;
    os_thread_background();
    m.samples = j.samples;
    m.length = j.length;
    analysis_control ctl;
    ctl.stop = &j.stop;
    ctl.report = report;
    ctl.report_state = &j;
    analysis_source src = analysis_memory_source(m, j.samplerate);
    src.name = j.name.c_str();
    j.written = analysis_write(j.writer, j.settings, src, ctl, j.why);
    // Stored last, with release: a poll that loads true with acquire also sees written and why.
    j.finished.store(true, std::memory_order_release);
}

bool analysis_job_alloc(analysis_job &j, long long n)
{
    free(j.samples);
    j.samples = (float *)malloc((size_t)n * sizeof(float));
    j.length = j.samples ? n : 0;
    return j.samples != nullptr;
}

bool analysis_job_start(analysis_job &j)
{
    j.thread = os_thread_start(run, &j);
    if (!j.thread) {
        analysis_writer_discard(j.writer);
        j.why = "cannot start a thread";
        return false;
    }
    return true;
}

bool analysis_job_finished(const analysis_job &j)
{
    return j.finished.load(std::memory_order_acquire);
}

void analysis_job_join(analysis_job &j)
{
    if (j.thread)
        os_thread_join(j.thread);
    // Cleared so that a second join does nothing.
    j.thread = nullptr;
}

void analysis_job_cancel(analysis_job &j)
{
    j.stop.store(true, std::memory_order_relaxed);
    // A running thread is using the writer, so only a job without one discards it here.
    if (j.thread)
        analysis_job_join(j);
    else
        analysis_writer_discard(j.writer);
}
