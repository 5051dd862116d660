// Reads a sound with libsndfile as one mono stream: all channels mixed, or one
// of them, resampled to another rate if asked, handed out in order.
#pragma once

#include <sndfile.h>
#include <soxr.h>

#include <string>
#include <vector>

struct sound_input {
    SNDFILE *file = nullptr;
    SF_INFO info{};
    int channel = 0;              // 0 mixes all channels, else 1-based
    int rate = 0;                 // the windows' rate: the sound's own, or the one asked for
    long long frames = 0;         // the sound's length at that rate
    soxr_t resampler = nullptr;   // when rate is not the sound's own
    std::vector<float> interleaved;
    std::vector<float> mono;      // the resampler's input
};

// Opens the sound, to be read at rate (0 for its own); on failure returns
// false with a one-line reason in why.
bool sound_input_open(sound_input &s, const char *path, int channel, int rate, std::string &why);
void sound_input_close(sound_input &s);

// Reads up to n mono samples at the sound's rate; returns how many, fewer
// than n at the end. The analysis core's source reads through it.
long long sound_input_read(void *s, float *out, long long n);
