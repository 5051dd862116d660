// From a mono sound to an analysis file: the one road that the command and
// the Pd object both take, so that the same samples and settings give the
// same file, byte for byte.
#pragma once

#include <atomic>
#include <string>

#include "file/analysis_reader.h"
#include "file/analysis_writer.h"

struct analysis_settings {
    int window = 2048;      // W, 4 .. 131072
    int overlap = 8;        // V: the hop is W / V
    double floor_db = -80;  // amplitudes below it written as 0; -INFINITY for none
};

// Hands out the sound in order: up to n samples into out, returning how many;
// fewer than n means the sound has ended.
typedef long long (*analysis_read_fn)(void *state, float *out, long long n);

struct analysis_source {
    const char *name = "";     // the sound, as failures name it
    long long samples = 0;     // the sound's length
    double samplerate = 0;
    analysis_read_fn read = nullptr;
    void *state = nullptr;
};

// A sound held in memory, as a source.
struct analysis_memory {
    const float *samples = nullptr;
    long long length = 0, next = 0;
};
analysis_source analysis_memory_source(analysis_memory &m, double samplerate);

// Looked at between frames; either may be null.
struct analysis_control {
    const std::atomic<bool> *stop = nullptr;   // set to stop the work
    // Called after each frame with the fraction done, on the analysing thread.
    void (*report)(void *state, double fraction) = nullptr;
    void *report_state = nullptr;
};

// The largest window a sound of this length fills, or 0 when none does.
long long analysis_largest_window(long long samples);

// Analyses the whole sound into out (opened by analysis_writer_open with the
// same window and overlap) and commits it. A sound shorter than the window is
// refused: its one frame would be mostly silence, and play back too quiet.
// So is a sound with a NaN or an infinity in what is analysed: a file that
// plays, with silence where the sound was broken, would pass for the sound. On failure or a stop, removes the
// temporary file and returns false with a reason (empty when stopped).
bool analysis_write(analysis_writer &out, const analysis_settings &s, const analysis_source &src,
                    const analysis_control &ctl, std::string &why);
