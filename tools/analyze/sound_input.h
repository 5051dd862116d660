// Reads a sound with libsndfile as one mono stream: all channels mixed, or one
// of them, resampled to another rate if asked, and hands it out as
// overlapping windows.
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
    std::vector<float> window;    // the current W samples
    long long start = 0;          // time of window[0], in samples
    bool ended = false;
};

// Opens the sound, to be read at rate (0 for its own); on failure returns
// false with a one-line reason in why.
bool sound_input_open(sound_input &s, const char *path, int channel, int rate, std::string &why);
void sound_input_close(sound_input &s);

// Places the first window so that its centre (index W/2) is sample 0.
void sound_input_first_window(sound_input &s, int window);
// Moves the window on by hop samples; past the end it fills with zeros.
void sound_input_next_window(sound_input &s, int hop);
