// One analysis on a thread of its own: the samples are the job's own copy, so
// the thread shares nothing with the host but the job's atomics. The host's
// thread starts it, polls it, and stops or collects it.
#pragma once

#include <atomic>
#include <string>
#include <stdlib.h>

#include "analysis/sound_analysis.h"

struct os_thread;

struct analysis_job {
    // The sound, filled before the start. Allocated, not cleared, so that
    // its pages are touched only as they are filled.
    float *samples = nullptr;
    long long length = 0;
    double samplerate = 0;
    std::string name;               // the sound, as failures name it
    analysis_settings settings;
    analysis_writer writer;         // opened before the start
    os_thread *thread = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::atomic<float> progress{0};
    // Written by the thread before it sets finished.
    bool written = false;
    std::string why;

    ~analysis_job() { free(samples); }
};

// Makes room for n samples; false when there is no memory for them.
bool analysis_job_alloc(analysis_job &j, long long n);

// Starts the analysis of j.samples into j.writer; false (the temporary file
// removed) when no thread can be made.
bool analysis_job_start(analysis_job &j);
// Whether the thread is done; then analysis_job_join collects it.
bool analysis_job_finished(const analysis_job &j);
// Waits for the thread: at once after a finish, within one frame after a stop.
void analysis_job_join(analysis_job &j);
// Stops the work and waits for it, leaving no file; safe on a job never started.
void analysis_job_cancel(analysis_job &j);
