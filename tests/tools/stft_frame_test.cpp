// The analysis core on windows holding samples that are not finite, or at
// float's largest: every number it writes is finite, bad_input tells the
// windows that held a NaN or infinity, and those are analysed as silence.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "analysis/stft_frame.h"

namespace {

const int kOverlap = 4;

struct frames {
    std::vector<std::vector<float>> amps, freqs;
    std::vector<bool> bad;  // per window
};

// Every window of the sound, a hop apart, as the command walks it.
frames analyse(const std::vector<float> &sound, int window)
{
    stft_frame f;
    EXPECT_TRUE(stft_frame_init(f, window, kOverlap, 44100, 0.0f));
    int n = spectral_partials(window);
    frames out;
    std::vector<float> amps(n), freqs(n);
    for (size_t at = 0; at + window <= sound.size(); at += f.hop) {
        if (stft_frame_analyse(f, sound.data() + at, amps.data(), freqs.data())) {
            out.amps.push_back(amps);
            out.freqs.push_back(freqs);
        }
        out.bad.push_back(f.bad_input);
    }
    stft_frame_free(f);
    return out;
}

TEST(StftFrame, WritesOnlyFiniteNumbersAndFlagsTheBadWindows)
{
    struct row {
        const char *name;
        int window;
        float value;
        int at;  // the sample that holds it; -1: a square wave at that level throughout
    };
    // No bin is larger than the largest sample, even with an odd window: a
    // square at float's largest is finite and analysed as it is.
    const row rows[] = {
        {"NaN in the first window", 256, NAN, 10},
        {"NaN mid-sound", 256, NAN, 700},
        {"-inf in the last window", 256, -INFINITY, 1535},
        {"inf, odd window", 255, INFINITY, 900},
        {"a square at float's largest", 256, 3.4028235e38f, -1},
        {"a square at float's largest, odd window", 5, 3.4028235e38f, -1},
    };
    for (const row &r : rows) {
        std::vector<float> sound(1536);
        for (size_t i = 0; i < sound.size(); i++)
            sound[i] = r.at < 0 ? ((i / 3) % 2 ? -r.value : r.value)
                                : (float)(0.5 * sin(6.283185307179586 * 1000.0 * i / 44100.0));
        if (r.at >= 0)
            sound[r.at] = r.value;
        frames got = analyse(sound, r.window);
        int hop = r.window / kOverlap;
        for (size_t w = 0; w < got.bad.size(); w++) {
            // Window w covers samples w * hop .. w * hop + W - 1.
            bool holds = r.at >= (int)w * hop && r.at < (int)w * hop + r.window;
            EXPECT_EQ(got.bad[w], holds) << r.name << ", window " << w;
        }
        for (size_t j = 0; j < got.amps.size(); j++)
            for (size_t k = 0; k < got.amps[j].size(); k++) {
                ASSERT_TRUE(isfinite(got.amps[j][k])) << r.name << ", frame " << j << ", partial " << k;
                ASSERT_TRUE(isfinite(got.freqs[j][k])) << r.name << ", frame " << j << ", partial " << k;
            }
        // The last window to hold the sample (frame w - 1: the first window
        // only gives phases) is analysed as silence.
        size_t w = r.at >= 0 ? (size_t)(r.at / hop) : 0;
        if (w >= 1 && w - 1 < got.amps.size()) {
            for (float a : got.amps[w - 1])
                EXPECT_EQ(a, 0.0f) << r.name;
        }
        if (r.at < 0) {
            float peak = 0;
            for (const auto &f : got.amps)
                for (float a : f)
                    peak = fmaxf(peak, a);
            EXPECT_GT(peak, 1e37f) << r.name << ": analysed as it is";
        }
    }
}

}  // namespace
