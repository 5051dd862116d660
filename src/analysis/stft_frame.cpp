#include "analysis/stft_frame.h"

#include <math.h>

static const double two_pi = 6.283185307179586;

int spectral_partials(int window)
{
    return window / 2 - 1;
}

// Wraps a phase into [-pi, pi).
static double principal(double a)
{
    return a - two_pi * floor((a + two_pi / 2) / two_pi);
}

bool stft_frame_init(stft_frame &f, int window, int overlap, double samplerate, float floor_amp)
{
    f.window = window;
    f.hop = window / overlap;
    f.samplerate = samplerate;
    f.floor = floor_amp;
    f.hann.resize(window);
    for (int n = 0; n < window; n++)
        f.hann[n] = 0.5 - 0.5 * cos(two_pi * n / window);
    // The bins' cosines, each at its bin's phase and at 2|X[k]| / W, add up to
    // the windowed sound at the window's centre: there the window is hann[W/2]
    // (1 for an even W), so dividing by it gives back the sound itself.
    f.scale = 2.0 / (window * f.hann[window / 2]);
    // The float transform sums W samples: scaled by a power of two at least
    // 1/W, a sound at float's largest cannot overflow it, and every other
    // sound gives the same bits, scaled back exactly.
    f.shrink = 1;
    while (f.shrink * window > 1)
        f.shrink /= 2;
    if (!window_fft_init(f.fft, window))
        return false;
    int n = spectral_partials(window);
    f.magnitude.assign(n, 0.0);
    f.phase.assign(n, 0.0);
    f.estimate.assign(n, 0.0);
    f.played.assign(n, 0.0);
    f.amp.assign(n, 0.0f);
    f.started = false;
    return true;
}

void stft_frame_free(stft_frame &f)
{
    window_fft_free(f.fft);
}

// A hop's phase advance tells a frequency only up to a multiple of sr / hop,
// so a bin more than V/2 bins from a sine reads as a tone that is not there.
// Every bin on the slope of a spectral peak belongs to that peak's sine: of
// the frequencies its phase allows, take the one nearest the peak's.
static void lock_to_peaks(stft_frame &f, const std::vector<double> &mag)
{
    int n = (int)mag.size();
    double step = f.samplerate / f.hop;
    // Each bin climbs to its larger neighbour; a bin that climbs nowhere is a
    // peak. Following the climbs with each bin's answer kept makes it linear.
    std::vector<int> peak(n, -1), path;
    for (int i = 0; i < n; i++) {
        int p = i;
        while (peak[p] < 0) {
            int next = p;
            if (p + 1 < n && mag[p + 1] > mag[p] && (p == 0 || mag[p + 1] >= mag[p - 1]))
                next = p + 1;
            else if (p > 0 && mag[p - 1] > mag[p])
                next = p - 1;
            if (next == p) {
                peak[p] = p;
                break;
            }
            path.push_back(p);
            p = next;
        }
        for (int q : path)
            peak[q] = peak[p];
        path.clear();
    }
    std::vector<double> locked(n);
    for (int i = 0; i < n; i++) {
        double fi = f.estimate[i];
        int p = peak[i];
        if (p != i && mag[i] > 0)
            fi += step * floor((f.estimate[p] - fi) / step + 0.5);
        locked[i] = fi;
    }
    f.estimate = locked;
}

bool stft_frame_analyse(stft_frame &f, const float *samples, float *amps, float *freqs)
{
    int W = f.window;
    bool finite = true;
    for (int n = 0; n < W; n++) {
        finite &= isfinite(samples[n]) != 0;
        f.fft.in[n] = (kiss_fft_scalar)(f.hann[n] * samples[n] * f.shrink);
    }
    // One NaN or infinity would make every bin NaN, and every later frame's
    // frequencies through the phases: the window is analysed as silence.
    if (!finite)
        for (int n = 0; n < W; n++)
            f.fft.in[n] = 0;
    f.bad_input = !finite;
    window_fft_run(f.fft);
    int npartials = spectral_partials(W);
    double binwidth = f.samplerate / W;
    double centre = W / 2;
    std::vector<double> mag(npartials), ph(npartials);
    for (int i = 0; i < npartials; i++) {
        int k = i + 1;
        double re = f.fft.out[k].r / f.shrink, im = f.fft.out[k].i / f.shrink;
        mag[i] = hypot(re, im);
        // The phase at the window's centre rather than at its first sample.
        ph[i] = principal(atan2(im, re) + two_pi * k * centre / W);
        // The phase advance over one hop, unwrapped around the bin's centre.
        // A bin that was exactly silent has no phase to measure from.
        double freq = k * binwidth;
        if (f.started && mag[i] > 0 && f.magnitude[i] > 0) {
            double expected = two_pi * k * f.hop / W;
            freq = (k + principal(ph[i] - f.phase[i] - expected) * W / (two_pi * f.hop)) * binwidth;
        }
        f.estimate[i] = freq;
    }
    bool frame = f.started;
    if (frame) {
        lock_to_peaks(f, mag);
        double radians_per_hz = two_pi * f.hop / f.samplerate;
        for (int i = 0; i < npartials; i++) {
            // Below the largest sample's size (the Hann window's weights
            // add up to W/2), so finite samples give a finite float.
            float a = (float)(mag[i] * f.scale);
            if (a < f.floor)
                a = 0.0f;
            double freq = f.estimate[i];
            if (a == 0.0f && f.amp[i] == 0.0f) {
                // Silent over the whole frame: any frequency sounds the same,
                // and 0 is the shortest to write.
                freq = 0;
            } else if (mag[i] > 0) {
                // kestrin~ started this partial at phase 0 and moved it on by
                // the frequencies written so far. Of the frequencies near the
                // estimate, take the one that brings it to the bin's own phase
                // (a sine where the bin measures a cosine) at the frame's end:
                // at speed 1 the bins then add up to the sound at every hop.
                double target = ph[i] + two_pi / 4;
                double miss = principal(target - f.played[i] - freq * radians_per_hz);
                freq += miss / radians_per_hz;
            }
            amps[i] = a;
            freqs[i] = (float)freq;
            f.amp[i] = a;
            // The phase as the player will have it, from the frequency it reads.
            double heard = number_read_back(freqs[i], f.freq_format);
            f.played[i] = principal(f.played[i] + heard * radians_per_hz);
        }
    }
    f.magnitude = mag;
    f.phase = ph;
    f.started = true;
    return frame;
}
