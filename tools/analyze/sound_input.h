// Reads a sound with libsndfile as one mono stream: all channels mixed, or one
// of them, and hands it out as overlapping windows.
#pragma once

#include <sndfile.h>

#include <string>
#include <vector>

struct sound_input {
    SNDFILE *file = nullptr;
    SF_INFO info{};
    int channel = 0;              // 0 mixes all channels, else 1-based
    std::vector<float> interleaved;
    std::vector<float> window;    // the current W samples
    long long start = 0;          // time of window[0], in samples
    bool ended = false;
};

// Opens the sound; on failure returns false with a one-line reason in why.
bool sound_input_open(sound_input &s, const char *path, int channel, std::string &why);
void sound_input_close(sound_input &s);

// Places the first window so that its centre (index W/2) is sample 0.
void sound_input_first_window(sound_input &s, int window);
// Moves the window on by hop samples; past the end it fills with zeros.
void sound_input_next_window(sound_input &s, int hop);
