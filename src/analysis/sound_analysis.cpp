#include "analysis/sound_analysis.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "analysis/stft_frame.h"

static long long read_memory(void *state, float *out, long long n)
{
    analysis_memory &m = *(analysis_memory *)state;
    long long got = std::min(n, m.length - m.next);
    if (got > 0)
        memcpy(out, m.samples + m.next, (size_t)got * sizeof(float));
    m.next += got;
    return got;
}

analysis_source analysis_memory_source(analysis_memory &m, double samplerate)
{
    analysis_source src;
    src.samples = m.length;
    src.samplerate = samplerate;
    src.read = read_memory;
    src.state = &m;
    return src;
}

long long analysis_largest_window(long long samples)
{
    if (samples < KESTRIN_MIN_WINDOW)
        return 0;
    return std::min<long long>(samples, KESTRIN_MAX_WINDOW);
}

// The digits the file needs, chosen by scripts/measure-defaults.sh (see the
// README): four significant digits keep every amplitude within 0.05 %
// (0.005 dB), and a steady sine within 0.01 dB of its level.
static number_format amplitude_format()
{
    number_format f;
    f.digits = 4;
    return f;
}

// A frequency off by d Hz moves the partial's phase by 2 pi d hop / sr over
// a frame, until the next frame's frequency, which the analysis chooses
// knowing the one the player read, makes it good. Digits after the point
// keep that within 0.02 radians (-34 dB on the partial, and no worse than
// nine digits at the defaults): whole hertz at hop 256 and 44.1 kHz.
static number_format frequency_format(int hop, double samplerate)
{
    number_format f;
    f.fixed = true;
    f.digits = 0;
    double miss = 3.141592653589793 * hop / samplerate;  // at half a hertz off, times two
    while (miss > 0.02 && f.digits < 6) {
        miss /= 10;
        f.digits++;
    }
    return f;
}

// Reads n samples into out, zeros once the sound has ended.
static void fill(const analysis_source &src, bool &ended, float *out, long long n)
{
    long long got = ended ? 0 : src.read(src.state, out, n);
    if (got < n)
        ended = true;
    std::fill(out + std::max(got, 0LL), out + n, 0.0f);
}

bool analysis_write(analysis_writer &out, const analysis_settings &s, const analysis_source &src,
                    const analysis_control &ctl, std::string &why)
{
    if (src.samples < s.window) {
        analysis_writer_discard(out);
        why = "the sound is shorter than one window";
        return false;
    }
    float floor = s.floor_db == -INFINITY ? 0.0f : (float)pow(10.0, s.floor_db / 20.0);
    stft_frame frame;
    if (!stft_frame_init(frame, s.window, s.overlap, src.samplerate, floor)) {
        stft_frame_free(frame);
        analysis_writer_abandon(out);
        why = "out of memory";
        return false;
    }
    // kestrin~ reaches frame j's amplitudes at the end of frame j, hop * j
    // samples after the bang, and holds its frequency over the hop before:
    // frame j is the window centred on sample hop * j, its frequency the phase
    // advance from the window a hop earlier. The window centred on sample 0
    // only gives the first phases. Frames go on until the sound is covered.
    int W = s.window, hop = frame.hop, centre = W / 2;
    out.amp = amplitude_format();
    out.freq = frequency_format(hop, src.samplerate);
    frame.freq_format = out.freq;
    int npartials = spectral_partials(W);
    long long frames = (src.samples + hop - 1) / hop;
    std::vector<float> window(W, 0.0f), amps(npartials), freqs(npartials);
    bool ended = false, stopped = false;
    fill(src, ended, window.data() + centre, W - centre);
    stft_frame_analyse(frame, window.data(), amps.data(), freqs.data());
    long long j = 0;
    while (!frame.bad_input && ++j <= frames) {
        if (ctl.stop && ctl.stop->load(std::memory_order_relaxed)) {
            stopped = true;
            break;
        }
        std::copy(window.begin() + hop, window.end(), window.begin());
        fill(src, ended, window.data() + (W - hop), hop);
        stft_frame_analyse(frame, window.data(), amps.data(), freqs.data());
        analysis_writer_frame(out, amps.data(), freqs.data());
        double done = (double)j / frames;
        if (ctl.report)
            ctl.report(ctl.report_state, done);
    }
    stft_frame_free(frame);
    if (frame.bad_input) {
        analysis_writer_discard(out);
        char at[64];
        snprintf(at, sizeof at, "%.3f s", (double)j * hop / src.samplerate);
        why = std::string(src.name) + " holds a sample that is NaN or infinite, in the window "
                                      "centred at " + at + ": no analysis written";
        return false;
    }
    if (stopped) {
        analysis_writer_discard(out);
        why.clear();
        return false;
    }
    return analysis_writer_commit(out, why);
}
