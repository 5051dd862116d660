// kestrin~ in the real Pd: console lines, messages, and whole rendered blocks
// checked against values worked out here from the sine table alone.
#include <gtest/gtest.h>
#include <math.h>

#include <sstream>

#include "pd_run.h"

namespace {

const char *kCannotOpen = "kestrin~ error: cannot open file";
const char *kOpenFirst = "kestrin~ error: open a file first";
const char *kInvalid = "kestrin~ error: invalid analysis file";

// W 512, V 2: 255 partials and a hop of 256. Only the first partial sounds,
// at 375 Hz: at 48 kHz it moves exactly 8 table entries a sample.
std::string tone_file(const std::vector<float> &amps)
{
    std::ostringstream s;
    s << "512 2\n";
    for (float a : amps) {
        s << a;
        for (int k = 1; k < 255; k++)
            s << " 0";
        s << " 375";
        for (int k = 1; k < 255; k++)
            s << " 0";
        s << "\n";
    }
    return s.str();
}

// The samples of that one partial, frame by frame: every position is a whole
// table entry, so each sample is an entry times the crossfade weight.
struct expected_frame {
    float amp;
    int len;
    float incr;
};

std::vector<float> expected_tone(const std::vector<expected_frame> &frames)
{
    std::vector<float> out;
    double prev = 0, phase = 0;
    for (const expected_frame &f : frames) {
        for (int c = 0; c < f.len; c++) {
            double r = (double)c / f.len;
            long pos = lround(phase + c * f.incr);
            long entry = ((pos % 1024) + 1024) % 1024;
            double s = (float)sin(entry * 6.283185307179586 / 1024.0);
            out.push_back((float)(s * (prev * (1.0 - r) + (double)f.amp * r)));
        }
        phase = fmod(phase + (double)f.len * f.incr, 1024.0);
        prev = f.amp;
    }
    return out;
}

void expect_samples(const std::vector<float> &got, const std::vector<float> &want, size_t from = 0)
{
    ASSERT_GE(got.size(), from + want.size());
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_EQ(got[from + i], want[i]) << "sample " << from + i;
}

bool has_failure(const std::string &console)
{
    for (const char *bad : {"couldn't create", "connection failed", "Segmentation", "signal 11",
                            "error: kestrin", "bad arguments"})
        if (console.find(bad) != std::string::npos)
            return true;
    return false;
}

e2e::session tone_session(const std::string &dir, int record)
{
    e2e::session s;
    s.dir = dir;
    s.samplerate = 48000;
    s.record = record;
    return s;
}

}  // namespace

TEST(Host, ConsoleLines)
{
    std::string dir = e2e::temp_dir();
    e2e::write_text(dir, "good.txt", tone_file({0.5f}));
    e2e::write_text(dir, "bad.txt", "1024 0\n");
    e2e::session s = tone_session(dir, 64);
    s.events = {
        {0, 0, "bang"},                 // nothing open yet
        {1, 0, "open missing.txt"},
        {2, 0, "open good.txt"},
        {3, 0, "open nowhere/x.txt"},
        {3, 0, "bang"},                 // the good file was replaced by a failed open
        {4, 0, "open bad.txt"},
        {4, 0, "bang"},
        {5, 0, "Open good.txt"},        // ignored, like any other selector
        {5, 0, "opened good.txt"},
        {5, 0, "bang"},
        {6, 2, "1"},                    // the third inlet takes a connection
    };
    auto r = e2e::run(s);
    ASSERT_TRUE(r.quit) << r.console;
    EXPECT_FALSE(has_failure(r.console)) << r.console;
    EXPECT_EQ(e2e::count_lines(r.console, kOpenFirst), 4) << r.console;
    EXPECT_EQ(e2e::count_lines(r.console, kCannotOpen), 2) << r.console;
    EXPECT_EQ(e2e::count_lines(r.console, kInvalid), 1) << r.console;
    EXPECT_EQ(r.eof_bangs, 0);
}

TEST(Host, PlaysWholeTableEntriesExactly)
{
    // Three frames, then the end: a fade in from silence and two crossfades.
    std::string dir = e2e::temp_dir();
    e2e::write_text(dir, "t.txt", tone_file({0.5f, 0.25f, 1.0f}));
    // The path the CPU picks, and each path forced, with the worker pool as
    // it comes, off, and forced on for every frame with 1, 3 and 8 workers.
    for (const char *kernel : {"", "plain", "sse2", "portable"})
        for (const char *threads : {"", "0", "1", "3", "8"}) {
        e2e::session s = tone_session(dir, 1024);
        s.wrapper = "env";
        if (*kernel)
            s.wrapper += std::string(" KESTRIN_KERNEL=") + kernel;
        if (*threads)
            s.wrapper += std::string(" KESTRIN_THREADS=") + threads;
        s.events = {{0, 0, "open t.txt"}, {0, 0, "bang"}};
        auto r = e2e::run(s);
        ASSERT_TRUE(r.quit) << kernel << r.console;
        EXPECT_FALSE(has_failure(r.console)) << r.console;
        expect_samples(r.samples,
                       expected_tone({{0.5f, 256, 8}, {0.25f, 256, 8}, {1.0f, 256, 8}}));
        for (int i = 768; i < 1024; i++)
            ASSERT_EQ(r.samples[i], 0.0f) << kernel << " " << i;
        EXPECT_EQ(r.eof_bangs, 1) << kernel << " " << threads;
    }
}

TEST(Host, SpeedAndPitchActAtFrameStarts)
{
    std::string dir = e2e::temp_dir();
    e2e::write_text(dir, "t.txt", tone_file({0.5f, 0.25f, 1.0f, 0.75f}));
    e2e::session s = tone_session(dir, 1024);
    // Sent mid-frame (block 1 is sample 64 of frame 1), so they act from frame 2.
    // 2.56 makes frames of 100 samples, starting mid-block.
    s.events = {{0, 0, "open t.txt"}, {0, 0, "bang"}, {1, 1, "3"}, {1, 1, "2.56"},
                {1, 2, "2"}, {5, 0, "ft3 0.5"}};
    auto r = e2e::run(s);
    ASSERT_TRUE(r.quit) << r.console;
    // Frame 3 starts at sample 356, after the pitch 0.5 arrived before block 5.
    expect_samples(r.samples, expected_tone({{0.5f, 256, 8}, {0.25f, 100, 16},
                                             {1.0f, 100, 4}, {0.75f, 100, 4}}));
    for (int i = 556; i < 1024; i++)
        ASSERT_EQ(r.samples[i], 0.0f) << i;
}

TEST(Host, SpeedOnTheLeftInletIsTheSpeedInlet)
{
    std::string dir = e2e::temp_dir();
    e2e::write_text(dir, "t.txt", tone_file({0.5f, 0.25f, 1.0f}));
    std::vector<float> runs[2];
    const char *ways[2][2] = {{"", "2"}, {"ft2 2", ""}};
    for (int i = 0; i < 2; i++) {
        e2e::session s = tone_session(dir, 512);
        s.events = {{0, 0, "open t.txt"}, {0, 0, "bang"}};
        if (*ways[i][0])
            s.events.push_back({0, 0, ways[i][0]});
        else
            s.events.push_back({0, 1, ways[i][1]});
        s.events.push_back({0, 0, "7"});  // a float on the left inlet changes nothing
        runs[i] = e2e::run(s).samples;
    }
    ASSERT_FALSE(runs[0].empty());
    EXPECT_EQ(runs[0], runs[1]);
    expect_samples(runs[0], expected_tone({{0.5f, 128, 8}, {0.25f, 128, 8}, {1.0f, 128, 8}}));
}

TEST(Host, BangSentBackFromTheEndRestartsAtTheNextBlock)
{
    std::string dir = e2e::temp_dir();
    e2e::write_text(dir, "t.txt", tone_file({0.5f, 0.25f, 1.0f}));
    e2e::session s = tone_session(dir, 832 * 2);
    s.bang_back = true;
    s.events = {{0, 0, "open t.txt"}, {0, 0, "bang"}};
    auto r = e2e::run(s);
    ASSERT_TRUE(r.quit) << r.console;
    auto once = expected_tone({{0.5f, 256, 8}, {0.25f, 256, 8}, {1.0f, 256, 8}});
    // Each pass is twelve whole blocks. The end is met at the first sample of
    // the thirteenth, which stays silent; the next pass starts on the block after.
    for (int pass = 0; pass < 2; pass++) {
        expect_samples(r.samples, once, 832 * pass);
        for (int i = 768; i < 832; i++)
            ASSERT_EQ(r.samples[832 * pass + i], 0.0f) << pass << " " << i;
    }
    EXPECT_GE(r.eof_bangs, 2);
}

TEST(Host, DspOffFromTheEndOfFileBang)
{
    // The usual way to end an offline render: the bang switches DSP off.
    std::string dir = e2e::temp_dir();
    e2e::write_text(dir, "t.txt", tone_file({0.5f, 0.25f}));
    e2e::session s = tone_session(dir, 1024);
    s.eof_dsp_off = true;
    s.events = {{0, 0, "open t.txt"}, {0, 0, "bang"}};
    auto r = e2e::run(s);
    ASSERT_TRUE(r.quit) << r.console;
    EXPECT_FALSE(has_failure(r.console)) << r.console;
    EXPECT_EQ(r.eof_bangs, 1);
    expect_samples(r.samples, expected_tone({{0.5f, 256, 8}, {0.25f, 256, 8}}));
}

TEST(Host, RebuildingTheGraphMidFrameResumes)
{
    std::string dir = e2e::temp_dir();
    e2e::write_text(dir, "t.txt", tone_file({0.5f, 0.25f, 1.0f}));
    e2e::session s = tone_session(dir, 1024);
    s.events = {{0, 0, "open t.txt"}, {0, 0, "bang"}, {5, 0, "; pd dsp 0; pd dsp 1"}};
    auto r = e2e::run(s);
    ASSERT_TRUE(r.quit) << r.console;
    expect_samples(r.samples, expected_tone({{0.5f, 256, 8}, {0.25f, 256, 8}, {1.0f, 256, 8}}));
}

TEST(Host, RelativeNamesOpenFromThePatchFolder)
{
    std::string dir = e2e::temp_dir();
    e2e::write_text(dir, "t.txt", tone_file({0.5f}));
    e2e::session s = tone_session(dir, 512);
    s.cwd = "/";  // not where the file is
    s.events = {{0, 0, "open t.txt"}, {0, 0, "bang"}};
    auto r = e2e::run(s);
    ASSERT_TRUE(r.quit) << r.console;
    EXPECT_EQ(e2e::count_lines(r.console, kCannotOpen), 0) << r.console;
    expect_samples(r.samples, expected_tone({{0.5f, 256, 8}}));
    EXPECT_EQ(r.eof_bangs, 1);
}
