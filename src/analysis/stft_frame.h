// One analysis frame: a Hann-windowed FFT of W samples, turned into one
// amplitude and one frequency per bin 1 .. W/2 - 1, partial k being bin k.
#pragma once

#include "analysis/window_fft.h"
#include "file/number_text.h"

#include <vector>

struct stft_frame {
    int window = 0;              // W
    int hop = 0;                 // W / V, as kestrin~ computes it
    double samplerate = 0;
    double scale = 0;            // |X[k]| to a playback amplitude
    double shrink = 1;           // 2^-k >= 1/W: the float transform's input scale
    float floor = 0;             // amplitudes below it become 0
    number_format freq_format;   // as the file will hold the frequencies
    std::vector<double> hann;
    window_fft fft;            // W windowed samples to W/2 + 1 bins
    bool started = false;        // the reference frame has been seen
    // Per partial:
    std::vector<double> magnitude;  // the previous frame's
    std::vector<double> phase;      // the previous frame's, at the window's centre
    std::vector<double> estimate;   // this frame's phase-vocoder frequency
    std::vector<double> played;     // the phase kestrin~ has reached, in radians
    std::vector<float> amp;         // the previous frame's written amplitude
    // The last window held a sample that is not finite: it was analysed as
    // silence, so what it wrote is finite but not the sound. Callers refuse
    // the sound.
    bool bad_input = false;
};

int spectral_partials(int window);
bool stft_frame_init(stft_frame &f, int window, int overlap, double samplerate, float floor_amp);
void stft_frame_free(stft_frame &f);

// Analyses W samples centred on the frame's time. The first call only takes
// the phases to measure from and returns false; later calls write N amplitudes
// and N frequencies in Hz and return true. Every number written is finite;
// bad_input says whether the window held a NaN or an infinity.
bool stft_frame_analyse(stft_frame &f, const float *samples, float *amps, float *freqs);
