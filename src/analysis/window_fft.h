// The forward Fourier transform of W real samples, W any size from 4 up, with
// KissFFT: its real transform for an even W whose half has only small prime
// factors, its complex one for such an odd W, and Bluestein's chirp
// convolution through a power-of-two transform for a W with a large prime
// factor, which KissFFT would otherwise take in time W times that factor.
#pragma once

#include <kiss_fftr.h>

#include <vector>

struct window_fft {
    int size = 0;
    kiss_fftr_state *real = nullptr;   // even sizes
    kiss_fft_state *complex = nullptr; // odd sizes, or Bluestein's forward transform
    kiss_fft_state *inverse = nullptr; // Bluestein's inverse transform
    int padded = 0;                    // Bluestein's power-of-two length, else 0
    std::vector<kiss_fft_cpx> chirp;   // exp(-i pi n^2 / W), n < W
    std::vector<kiss_fft_cpx> kernel;  // the transform of the conjugate chirp, padded
    std::vector<kiss_fft_scalar> in;   // W samples, filled by the caller
    std::vector<kiss_fft_cpx> work, out; // out: bins 0 .. W/2
};

bool window_fft_init(window_fft &f, int size);
void window_fft_free(window_fft &f);
// Transforms f.in into f.out.
void window_fft_run(window_fft &f);
