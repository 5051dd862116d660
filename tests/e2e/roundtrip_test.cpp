// Sounds made here go through kestrin-analyze and come back out of kestrin~ in
// the real Pd at speed 1 and pitch 1: the same tones, at the same time.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "../tools/sound_files.h"
#include "pd_run.h"

namespace {

const double two_pi = 6.283185307179586;
const int sr = 44100;

struct tone {
    double freq;
    double amp;
};

// The strongest sine within guess +- span Hz over x[from, from + len): the peak
// of a Hann-windowed transform, found on a grid and then by golden section.
tone measure(const std::vector<float> &x, size_t from, size_t len, double guess, double span = 20)
{
    std::vector<double> w(len);
    double wsum = 0;
    for (size_t n = 0; n < len; n++)
        wsum += w[n] = 0.5 - 0.5 * cos(two_pi * n / len);
    auto magnitude = [&](double f) {
        double re = 0, im = 0, step = two_pi * f / sr;
        for (size_t n = 0; n < len; n++) {
            double v = w[n] * x[from + n];
            re += v * cos(step * n);
            im += v * sin(step * n);
        }
        return hypot(re, im);
    };
    double best = guess, bestmag = -1, grid = (double)sr / len / 4;
    for (double f = guess - span; f <= guess + span; f += grid) {
        double m = magnitude(f);
        if (m > bestmag) {
            bestmag = m;
            best = f;
        }
    }
    double a = best - grid, b = best + grid, g = (sqrt(5.0) - 1) / 2;
    for (int i = 0; i < 40; i++) {
        double c = b - g * (b - a), d = a + g * (b - a);
        if (magnitude(c) > magnitude(d))
            b = d;
        else
            a = c;
    }
    double f = (a + b) / 2;
    return {f, 2 * magnitude(f) / wsum};
}

// A message to the left inlet before the first block.
e2e::event message(const std::string &text)
{
    e2e::event e;
    e.block = 0;
    e.inlet = 0;
    e.text = text;
    return e;
}

double db(double ratio)
{
    return 20 * log10(ratio);
}

// Writes the sound, analyses it, plays it back in Pd for as long as it lasts,
// or for `seconds` at the given speed and pitch.
std::vector<float> round_trip(const std::vector<float> &sound, const std::string &options = "",
                              double speed = 1, double pitch = 1, double seconds = 0)
{
    std::string dir = e2e::temp_dir();
    EXPECT_TRUE(sounds::write(dir + "/in.wav", sound, sr));
    std::string cmd = "'" KESTRIN_ANALYZE "' " + options + " '" + dir + "/in.wav' '" + dir + "/in.txt'";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    e2e::session s;
    s.dir = dir;
    s.samplerate = sr;
    s.record = seconds > 0 ? (int)(seconds * sr) : (int)sound.size();
    s.events = {message("open in.txt"), message("bang")};
    if (speed != 1)
        s.events.push_back(message("ft2 " + std::to_string(speed)));
    if (pitch != 1)
        s.events.push_back(message("ft3 " + std::to_string(pitch)));
    e2e::result r = e2e::run(s);
    EXPECT_TRUE(r.quit) << r.console;
    EXPECT_TRUE(e2e::problem_lines(r.console).empty()) << r.console;
    return r.samples;
}

// Plays DIR/in.txt from a bang, recording `record` samples; it ends once.
e2e::result play_file(const std::string &dir, int record)
{
    e2e::session s;
    s.dir = dir;
    s.record = record;
    s.events = {message("open in.txt"), message("bang")};
    e2e::result r = e2e::run(s);
    EXPECT_TRUE(r.quit) << r.console;
    EXPECT_EQ(r.eof_bangs, 1) << r.console;
    return r;
}

std::vector<float> synth(double seconds, const std::function<double(double)> &at)
{
    std::vector<float> x((size_t)(seconds * sr));
    for (size_t n = 0; n < x.size(); n++)
        x[n] = (float)at((double)n / sr);
    return x;
}

struct steady_case {
    double freq;
    double amp;
    std::string options;
};

class SteadySine : public ::testing::TestWithParam<steady_case> {};

TEST_P(SteadySine, ComesBackAtItsAmplitudeAndFrequency)
{
    const steady_case &c = GetParam();
    auto in = synth(1.0, [&](double t) { return c.amp * sin(two_pi * c.freq * t); });
    auto out = round_trip(in, c.options);
    ASSERT_EQ(out.size(), in.size());
    // The steady middle, well away from the fade-in and the end.
    tone got = measure(out, sr / 4, sr / 2, c.freq);
    EXPECT_NEAR(db(got.amp / c.amp), 0.0, 0.5) << "amplitude " << got.amp;
    EXPECT_NEAR(got.freq, c.freq, 0.5);
}

// On a bin, half-way between two, near the bottom and the top, with windows
// that are and are not powers of two, and other overlaps than the default 8.
const std::string w1024 = "--window 1024 --overlap 4 ";
INSTANTIATE_TEST_SUITE_P(RoundTrip, SteadySine,
                         ::testing::Values(steady_case{430.6640625, 0.5, w1024},    // bin 10
                                           steady_case{452.197265625, 0.5, w1024},  // bin 10.5
                                           steady_case{452.197265625, 0.5, ""},     // bin 21 of 2048
                                           steady_case{440, 0.25, ""},
                                           steady_case{200, 0.5, ""},
                                           steady_case{1234.5, 0.1, ""},
                                           steady_case{5000, 0.3, ""},
                                           steady_case{15000, 0.5, ""},
                                           steady_case{440, 0.5, w1024 + "--floor none"},
                                           steady_case{700, 0.5, "--window 1000 --overlap 5"},
                                           steady_case{3000, 0.5, "--window 256 --overlap 4"},
                                           // Odd, and with a large prime factor: the
                                           // complex and the chirp transforms.
                                           steady_case{700, 0.5, "--window 1001 --overlap 7"},
                                           steady_case{700, 0.5, "--window 4093 --overlap 4"},
                                           steady_case{700, 0.5, "--window 2062 --overlap 8"},
                                           steady_case{452.2, 0.5, "--overlap 2"},
                                           steady_case{452.2, 0.5, "--overlap 1"},
                                           steady_case{440, 0.5, "--floor -90"}));

// At the defaults a steady tone comes back within a hundredth of a dB and a
// thousandth of a hertz, as the README says.
TEST(RoundTrip, SteadySineAtTheDefaultsIsAlmostExact)
{
    for (double freq : {440.0, 1234.5}) {
        auto in = synth(1.0, [&](double t) { return 0.5 * sin(two_pi * freq * t); });
        auto out = round_trip(in);
        tone got = measure(out, sr / 4, sr / 2, freq);
        EXPECT_NEAR(db(got.amp / 0.5), 0.0, 0.01) << freq;
        EXPECT_NEAR(got.freq, freq, 0.001) << freq;
    }
}

TEST(RoundTrip, SlowerAndHigherKeepsTheLevel)
{
    // Every bin of the sine's lobe must keep the same phase when the frames
    // last longer than the analysis hop, or the lobe partly cancels itself.
    auto in = synth(1.0, [&](double t) { return 0.5 * sin(two_pi * 440 * t); });
    for (double speed : {0.5, 0.3}) {
        auto out = round_trip(in, "", speed, 1.5, 2.0);
        ASSERT_EQ(out.size(), (size_t)(2 * sr));
        tone got = measure(out, sr / 2, sr, 660);
        EXPECT_NEAR(db(got.amp / 0.5), 0.0, 0.5) << "speed " << speed;
        EXPECT_NEAR(got.freq, 660, 0.5) << "speed " << speed;
    }
}

TEST(RoundTrip, GlideFollowsTheOriginalTrack)
{
    // 300 Hz to 1200 Hz over two seconds: a hop late would be 2.6 Hz off.
    const double f0 = 300, rate = 450, amp = 0.4;
    auto in = synth(2.0, [&](double t) { return amp * sin(two_pi * (f0 * t + rate * t * t / 2)); });
    auto out = round_trip(in);
    ASSERT_EQ(out.size(), in.size());
    const size_t len = 2048;
    for (double t = 0.2; t <= 1.8; t += 0.1) {
        size_t from = (size_t)(t * sr) - len / 2;
        double expected = f0 + rate * t;
        tone want = measure(in, from, len, expected, 40);
        tone got = measure(out, from, len, expected, 40);
        EXPECT_NEAR(got.freq, want.freq, 0.5) << "at " << t << " s";
        EXPECT_NEAR(db(got.amp / want.amp), 0.0, 1.0) << "at " << t << " s";
    }
}

TEST(RoundTrip, TwoTonesComeBackEachAtItsOwnLevel)
{
    const tone a{440, 0.3}, b{660, 0.1};
    auto in = synth(1.0, [&](double t) {
        return a.amp * sin(two_pi * a.freq * t) + b.amp * sin(two_pi * b.freq * t);
    });
    auto out = round_trip(in);
    ASSERT_EQ(out.size(), in.size());
    for (const tone &want : {a, b}) {
        tone got = measure(out, sr / 4, sr / 2, want.freq);
        EXPECT_NEAR(db(got.amp / want.amp), 0.0, 0.5) << want.freq << " Hz";
        EXPECT_NEAR(got.freq, want.freq, 0.5) << want.freq << " Hz";
    }
    // At speed 1 the partials land on the analysed phases at every hop, so
    // the waveform itself comes back, not only its spectrum.
    double err = 0, sig = 0;
    for (size_t n = sr / 4; n < 3 * sr / 4; n++) {
        err += (double)(out[n] - in[n]) * (out[n] - in[n]);
        sig += (double)in[n] * in[n];
    }
    EXPECT_LT(10 * log10(err / sig), -40.0);
}

TEST(RoundTrip, HarmonicVoiceWithVibratoKeepsItsWaveform)
{
    // A low voice-like tone: 120 Hz with twelve harmonics and a 5 Hz vibrato.
    // Its harmonics are 2.8 bins apart in a 1024-sample window but 5.6 in the
    // default 2048-sample one, where each harmonic gets partials of its own.
    const double f0 = 120, depth = 0.03, rate = 5;
    auto in = synth(1.0, [&](double t) {
        double phase = two_pi * f0 * (t - depth / (two_pi * rate) * cos(two_pi * rate * t));
        double v = 0;
        for (int h = 1; h <= 12; h++)
            v += 0.3 / h * sin(h * phase);
        return v;
    });
    auto error_db = [&](const std::vector<float> &out) {
        double err = 0, sig = 0;
        for (size_t n = sr / 4; n < 3 * sr / 4; n++) {
            err += (double)(out[n] - in[n]) * (out[n] - in[n]);
            sig += (double)in[n] * in[n];
        }
        return 10 * log10(err / sig);
    };
    double defaults = error_db(round_trip(in));
    double shorter = error_db(round_trip(in, w1024));
    EXPECT_LT(defaults, -35.0);
    EXPECT_LT(defaults, shorter - 10);
}

TEST(RoundTrip, OutputLinesUpWithTheInputAndEndsWithIt)
{
    // A tone that starts at 0.5 s: the output rises where the input does and
    // the file's last frame ends within a hop after the sound.
    auto in = synth(1.0, [&](double t) { return t < 0.5 ? 0.0 : 0.5 * sin(two_pi * 440 * t); });
    std::string dir = e2e::temp_dir();
    ASSERT_TRUE(sounds::write(dir + "/in.wav", in, sr));
    std::string cmd = "'" KESTRIN_ANALYZE "' '" + dir + "/in.wav' '" + dir + "/in.txt'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    e2e::result r = play_file(dir, sr + 2048);
    ASSERT_TRUE(r.quit);
    auto rms = [&](size_t from, size_t len) {
        double e = 0;
        for (size_t n = from; n < from + len; n++)
            e += (double)r.samples[n] * r.samples[n];
        return sqrt(e / len);
    };
    const size_t onset = sr / 2;
    EXPECT_LT(rms(onset - 2048, 1024), 0.01);  // before the first window reaches it
    // The envelope passes half its height where the analysis window is half
    // on the tone: at the onset itself. A frame placed a hop off would be 256
    // samples early or late.
    double half = rms(onset + 2048, 4096) / 2;
    size_t cross = onset - 1024;
    while (cross < onset + 1024 && rms(cross - 32, 64) < half)
        cross++;
    EXPECT_NEAR((double)cross, (double)onset, 96.0);
    // 173 frames of 256 samples cover 44100 samples; nothing plays after them.
    EXPECT_GT(rms(sr - 1024, 512), 0.3);
    EXPECT_EQ(rms(173 * 256 + 64, 1024), 0.0);
}

}  // namespace

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class OtherRate : public ::testing::TestWithParam<int> {};

// A sound at another rate, analysed with --rate 44100, plays in a Pd at 44.1
// kHz with its own timing and pitch: a 440 Hz tone from 0.2 s to 0.8 s of a
// one-second sound. Without --rate the tool says so in one line and exits 0.
TEST_P(OtherRate, ResampledToPdsRatePlaysAsTheOriginal)
{
    const int rate = GetParam();
    std::vector<float> in((size_t)rate);
    for (size_t n = 0; n < in.size(); n++) {
        double t = (double)n / rate;
        double ramp = std::min({1.0, (t - 0.2) / 0.005, (0.8 - t) / 0.005});
        in[n] = t < 0.2 || t > 0.8 ? 0.0f : (float)(0.5 * ramp * sin(two_pi * 440 * t));
    }
    std::string dir = e2e::temp_dir();
    ASSERT_TRUE(sounds::write(dir + "/in.wav", in, rate));
    std::string tool = "'" KESTRIN_ANALYZE "' ";
    std::string plain = tool + "'" + dir + "/in.wav' '" + dir + "/plain.txt' 2>'" + dir + "/err'";
    ASSERT_EQ(system(plain.c_str()), 0);
    std::string err = slurp(dir + "/err");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("at " + std::to_string(rate) + " Hz"), std::string::npos) << err;
    EXPECT_NE(err.find("--rate 44100"), std::string::npos) << err;
    std::string resampled = tool + "--rate 44100 '" + dir + "/in.wav' '" + dir + "/in.txt' 2>'" + dir + "/err'";
    ASSERT_EQ(system(resampled.c_str()), 0);
    EXPECT_EQ(slurp(dir + "/err"), "");

    e2e::result r = play_file(dir, sr + 4096);
    ASSERT_TRUE(r.quit);
    tone got = measure(r.samples, (size_t)(0.3 * sr), sr / 4, 440);
    EXPECT_NEAR(got.freq, 440, 0.5);
    EXPECT_NEAR(db(got.amp / 0.5), 0.0, 0.5);
    // Where the envelope crosses half its height: at 0.2 s and 0.8 s, within a hop.
    auto rms = [&](size_t at) {
        double e = 0;
        for (size_t n = at - 32; n < at + 32; n++)
            e += (double)r.samples[n] * r.samples[n];
        return sqrt(e / 64);
    };
    double half = 0.5 * 0.5 / sqrt(2.0);
    size_t on = 1024, off = sr;
    while (on < (size_t)sr && rms(on) < half)
        on++;
    while (off > on && rms(off) < half)
        off--;
    const double hop = 256;
    EXPECT_NEAR((double)on, 0.2 * sr, hop);
    EXPECT_NEAR((double)off, 0.8 * sr, hop);
    // The file lasts the sound's one second, to within a hop.
    std::string info = tool + "--info '" + dir + "/in.txt' >'" + dir + "/info'";
    ASSERT_EQ(system(info.c_str()), 0);
    long frames = 0;
    std::istringstream lines(slurp(dir + "/info"));
    for (std::string line; std::getline(lines, line);)
        if (line.find(" whole frames") != std::string::npos)
            frames = atol(line.c_str());
    EXPECT_GE(frames * hop, sr);
    EXPECT_LT(frames * hop, sr + hop);
}

INSTANTIATE_TEST_SUITE_P(RoundTrip, OtherRate, ::testing::Values(22050, 48000));

}  // namespace
