/*
 * Plays small analysis files through the whole object and compares the sound with a plain
 * double-precision model. A test builds random or hand-picked frames, turns them into text, opens
 * it, bangs and renders blocks; model() then works out the same samples from the frames and their
 * lengths. Other tests compare two renders bit for bit or read the object's fields between
 * renders. Speed and pitch are sent before the render whose frame start should take them up.
 */
#include <math.h>

#include <random>
#include <sstream>

#include "fixture.h"
#include "synth/frame_start.h"

namespace {

struct frame {
    std::vector<float> amp, freq;
};

std::string analysis_text(int window, int overlap, const std::vector<frame> &frames)
{
    std::ostringstream s;
    // Nine significant digits are enough for any float to read back as the same float, so the
    // model and the object work from equal numbers.
    s.precision(9);
    s << window << ' ' << overlap << '\n';
    for (const frame &f : frames) {
        // A frame is all its amplitudes, then all its frequencies, not pairs.
        for (float a : f.amp)
            s << a << ' ';
        for (float q : f.freq)
            s << q << ' ';
        s << '\n';
    }
    return s.str();
}

// The resynthesis worked out in double precision, frame by frame, from the
// frames it should play and the length each should last.
std::vector<double> model(const std::vector<frame> &frames, const std::vector<int> &lens,
                          double pitch, double sr)
{
    size_t n = frames[0].amp.size();
    std::vector<double> prev(n, 0.0), phase(n, 0.0), out;
    for (size_t i = 0; i < frames.size(); i++) {
        int len = lens[i];
        for (int c = 0; c < len; c++) {
            // The weight runs from 0 to (len - 1) / len, so a frame's own amplitude is reached
            // only at the first sample of the next one. With len 4 the weights are 0, 0.25, 0.5
            // and 0.75.
            double r = (double)c / len, sum = 0;
            for (size_t k = 0; k < n; k++) {
                double inc = pitch * frames[i].freq[k] * 1024.0 / sr;
                double pos = phase[k] + c * inc;
                sum += sin(pos * 6.283185307179586 / 1024.0) *
                       (prev[k] * (1 - r) + frames[i].amp[k] * r);
            }
            out.push_back(sum);
        }
        for (size_t k = 0; k < n; k++) {
            // The phase grows without being wrapped, as sin repeats by itself and a double has
            // precision to spare over these short plays.
            phase[k] += len * pitch * frames[i].freq[k] * 1024.0 / sr;
            prev[k] = frames[i].amp[k];
        }
    }
    return out;
}

std::vector<frame> random_frames(int count, int npartials, unsigned seed)
{
    // A fixed seed gives the same frames on every run, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> amp(0.0f, 0.3f), freq(20.0f, 15000.0f);
    std::vector<frame> frames(count);
    for (frame &f : frames)
        for (int k = 0; k < npartials; k++) {
            f.amp.push_back(amp(rng));
            f.freq.push_back(freq(rng));
        }
    return frames;
}

void expect_close(const std::vector<float> &got, const std::vector<double> &want, double tol)
{
    // The render may be longer than the model, and the samples past the model's end are not looked
    // at here. The size check keeps the loop from reading past got.
    ASSERT_GE(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_NEAR(got[i], want[i], tol) << "sample " << i;
}

}  // namespace

class Oscbank : public KestrinTest {};

TEST(FrameLength, HopOverSpeedRoundedHalfUp)
{
    // The halves decide the rounding: 255 / 2 is 127.5 and gives 128, 256 / 512 is 0.5 and gives
    // 1, while 256 / 513 falls just below a half and gives 0, which means no valid length. At the
    // other end 131072 / 1e-5 is about 1.3e10, more than a 32-bit count holds.
    struct row { int hop; float speed; int want; };
    for (const row &r : {row{256, 1, 256}, row{256, 2, 128}, row{256, 0.5f, 512},
                         row{256, 0.3f, 853}, row{256, 3, 85}, row{341, 3, 114},
                         row{255, 2, 128}, row{257, 2, 129}, row{256, 512, 1},
                         // no valid length
                         row{256, 0, 0}, row{256, -1, 0}, row{256, NAN, 0}, row{256, INFINITY, 0},
                         row{256, 1e30f, 0}, row{256, 513, 0}, row{256, 1e-30f, 0},
                         row{131072, 1e-5f, 0}})
        EXPECT_EQ(kestrin_framelen(r.hop, r.speed), r.want) << r.hop << " / " << r.speed;
}

TEST(FrameLength, InvalidSpeedsKeepTheSpeedInForce)
{
    // The wanted value is the new speed if it is zero or gives a valid length, else the current
    // one if that still works for this hop, else 1. EXPECT_EQ takes 0 and -0 as equal, so the sign
    // of a zero is not checked.
    struct row { float speed, cur; int hop; float want; };
    for (const row &r : {row{2, 1, 256, 2}, row{0, 2, 256, 0}, row{-0.0f, 2, 256, -0.0f},
                         row{-1, 2, 256, 2}, row{NAN, 0.5f, 256, 0.5f}, row{1e30f, 3, 256, 3},
                         row{-1, 0, 256, 0},                  // frozen stays frozen
                         row{-1, 1e-5f, 131072, 1},           // in force, but not for this hop
                         row{NAN, NAN, 256, 1}})
        EXPECT_EQ(kestrin_pick_speed(r.speed, r.cur, r.hop), r.want) << r.speed << " " << r.cur;
}

TEST_F(Oscbank, MatchesTheModelAcrossFramesAndBlocks)
{
    // W 16, V 1: 7 partials, hop 16, frames shorter than a block.
    auto frames = random_frames(12, 7, 1);
    open_text(analysis_text(16, 1, frames));
    struct row { float speed; int len; int block; };
    // The lengths follow from hop 16: 16 / 2 is 8, and 16 / 0.3 is 53.3, rounded to 53. Blocks of
    // 37 and 1 put the frame starts at other places in a block.
    for (const row &r : {row{1, 16, 64}, row{1, 16, 37}, row{2, 8, 64}, row{0.3f, 53, 64},
                         row{0.3f, 53, 1}}) {
        stub::send_float_method(x, "ft2", r.speed);
        bang();
        auto got = render(12 * r.len + 100, r.block);
        std::vector<int> lens(12, r.len);
        expect_close(got, model(frames, lens, 1.0, 44100), 2e-5);
        for (int i = 12 * r.len; i < 12 * r.len + 100; i++)
            ASSERT_EQ(got[i], 0.0f);
        EXPECT_EQ(x->x_playing, 0.0f);
    }
}

TEST_F(Oscbank, FrameStartsFallMidBlock)
{
    // W 200, V 2: hop 100 with blocks of 64, so frames start at 0, 100, 200...
    auto frames = random_frames(5, 99, 2);
    open_text(analysis_text(200, 2, frames));
    bang();
    auto got = render(64 * 8);
    expect_close(got, model(frames, std::vector<int>(5, 100), 1.0, 44100), 1e-4);
    // Five frames end at 500: the end is met at sample 52 of the eighth block.
    for (int i = 500; i < 512; i++)
        ASSERT_EQ(got[i], 0.0f);
}

TEST_F(Oscbank, IncrementsFromFrequencyPitchAndRate)
{
    stub::set_samplerate(48000);
    open_text(analysis_text(4, 1, {{{0.5f}, {375.0f}}}));
    for (float pitch : {1.0f, 2.0f, 0.5f, -1.0f}) {
        stub::send_float_method(x, "ft3", pitch);
        bang();
        render(1);
        // At pitch 1 the increment is 375 * 1024 / 48000 = 8 table entries a sample. One rendered
        // sample is enough, as the increments are set at the frame start.
        EXPECT_EQ(x->x_incr[0], 8.0f * pitch);
        EXPECT_EQ(x->x_curpitch, pitch);
    }
}

TEST_F(Oscbank, WholeTablePositionsGiveExactSamples)
{
    // 375 Hz at 48 kHz moves 8 entries a sample: every sample is a table entry
    // times the crossfade weight, with no interpolation at all.
    stub::set_samplerate(48000);
    // Window 8 with overlap 2 gives hop 4 and 8 / 2 - 1 = 3 partials, of which only the first
    // sounds.
    open_text(analysis_text(8, 2, {{{0.5f, 0, 0}, {375, 0, 0}}, {{0.25f, 0, 0}, {375, 0, 0}}}));
    bang();
    auto got = render(64);
    for (int i = 0; i < 8; i++) {
        int frame = i / 4, c = i % 4;
        double prev = frame ? 0.5 : 0.0, amp = frame ? 0.25 : 0.5, r = c / 4.0;
        // For i = 5 the frame is 1 and r is 0.25, so table entry 40 is weighted by 0.5 * 0.75 +
        // 0.25 * 0.25 = 0.4375.
        double want = (double)x->x_table[(8 * i) % 1024] * (prev * (1.0 - r) + amp * r);
        EXPECT_EQ(got[i], (float)want) << i;
    }
}

TEST_F(Oscbank, SilenceIsExact)
{
    open_text(analysis_text(64, 4, random_frames(3, 31, 3)));
    render(64);
    // Stopped: zeros, whatever the block held.
    bang();
    auto got = render(64);
    EXPECT_EQ(got[0], 0.0f);  // the first sample after a bang fades in from nothing

    std::vector<frame> quiet = random_frames(4, 31, 4);
    for (frame &f : quiet)
        std::fill(f.amp.begin(), f.amp.end(), 0.0f);
    open_text(analysis_text(64, 4, quiet));
    bang();
    for (float s : render(64))
        ASSERT_EQ(s, 0.0f);
    // Four frames of 16 samples fill the 64 exactly, and the end of the file is met only at the
    // next frame start, so the object still plays.
    EXPECT_EQ(x->x_playing, 1.0f);
}

TEST_F(Oscbank, EndOfFileMidBlock)
{
    // W 20, V 2: one frame of 10 samples, then the end.
    open_text(analysis_text(20, 2, random_frames(1, 9, 5)));
    bang();
    // The output starts as a value no sound here reaches, so a sample the routine fails to write
    // is seen.
    std::vector<t_sample> in(64), out(64, 12345.0f);
    t_signal s[2] = {};
    s[0].s_n = s[1].s_n = 64;
    s[0].s_vec = in.data();
    s[1].s_vec = out.data();
    t_signal *sp[2] = {&s[0], &s[1]};
    kestrin_dsp(x, sp);
    std::vector<t_int> w = stub::last_dsp().w;
    // A Pd perform routine returns the address after its own arguments: one slot for the routine
    // and four for what it was given.
    EXPECT_EQ(kestrin_perform(w.data()), w.data() + 5);
    // Sample 0 is left out because it is zero by design: the fade starts from nothing and the
    // phases from 0.
    for (int i = 1; i < 10; i++)
        EXPECT_NE(out[i], 0.0f) << i;
    for (int i = 10; i < 64; i++)
        ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_EQ(x->x_playing, 0.0f);
    EXPECT_EQ(x->x_count, 0);
    // The bang goes out from a clock, once the routine has returned.
    EXPECT_EQ(stub::bangs(x->x_done), 0);
    EXPECT_EQ(stub::clocks_pending(), 1);
    stub::run_clocks();
    EXPECT_EQ(stub::bangs(x->x_done), 1);
    for (float v : render(256))
        ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(stub::bangs(x->x_done), 1);
}

TEST_F(Oscbank, BangFromTheEndOfFileRestartsAtTheNextBlock)
{
    auto frames = random_frames(2, 9, 6);
    open_text(analysis_text(20, 2, frames));
    bang();
    auto first = render(64);
    bang();  // as a receiver of the end-of-file bang would
    auto again = render(64);
    // Exact equality holds only if the bang puts back the phases, the previous amplitudes and the
    // place in the file.
    EXPECT_EQ(first, again);
    expect_close(again, model(frames, {10, 10}, 1.0, 44100), 2e-5);
}

TEST_F(Oscbank, BangWhilePlayingRestartsWithPhasesAtZero)
{
    auto frames = random_frames(8, 7, 7);
    open_text(analysis_text(16, 1, frames));
    bang();
    auto once = render(128);
    render(40);
    bang();
    EXPECT_EQ(render(128), once);
}

TEST_F(Oscbank, SpeedActsAtTheNextFrameAndTheLastValueCounts)
{
    open_text(analysis_text(512, 2, random_frames(4, 255, 8)));  // hop 256
    bang();
    render(64);
    EXPECT_EQ(x->x_framelen, 256);
    stub::send_float_method(x, "ft2", 3);
    stub::send_float_method(x, "ft2", 2);
    // This brings the play to 256 samples, the whole first frame, without computing the sample
    // that starts the second.
    render(192);
    EXPECT_EQ(x->x_framelen, 256);  // the current frame keeps its length
    render(64);                      // sample 256 starts frame 2
    EXPECT_EQ(x->x_framelen, 128);
    EXPECT_EQ(x->x_curspeed, 2.0f);
}

TEST_F(Oscbank, InvalidSpeedsHoldTheLastSpeed)
{
    open_text(analysis_text(512, 2, random_frames(6, 255, 9)));
    stub::send_float_method(x, "ft2", 2);
    bang();
    render(64);
    // A frame starts every 128 samples, so each render below crosses one start and meets the bad
    // value there. The six frames last 768 samples, beyond the 704 rendered.
    for (float bad : {-1.0f, NAN, 1e30f, INFINITY, 1e-30f}) {
        stub::send_float_method(x, "ft2", bad);
        render(128);
        EXPECT_EQ(x->x_framelen, 128) << bad;
        EXPECT_EQ(x->x_curspeed, 2.0f) << bad;
    }
}

TEST_F(Oscbank, SpeedZeroFreezesAndResumes)
{
    auto frames = random_frames(4, 7, 10);
    open_text(analysis_text(16, 1, frames));  // hop 16
    bang();
    auto played = render(16, 16);                 // frame 1
    stub::send_float_method(x, "ft2", 0);
    auto held = render(64, 16);                   // frame 1 held for four hops
    EXPECT_EQ(std::vector<float>(x->x_amp, x->x_amp + 7), frames[0].amp);
    // With both ends of the crossfade equal, the held frame keeps a steady level instead of fading
    // in again.
    EXPECT_EQ(std::vector<float>(x->x_prevamp, x->x_prevamp + 7), frames[0].amp);
    EXPECT_EQ(x->x_framelen, 16);
    stub::send_float_method(x, "ft2", -0.0f);
    auto held2 = render(64, 16);
    EXPECT_EQ(std::vector<float>(x->x_amp, x->x_amp + 7), frames[0].amp);
    stub::send_float_method(x, "ft2", 1);
    auto resumed = render(32, 16);                // frames 2 and 3
    EXPECT_EQ(std::vector<float>(x->x_amp, x->x_amp + 7), frames[2].amp);

    // Held, the sound is frame 1 steady with its phases running on.
    std::vector<frame> heard(9, frames[0]);
    heard.push_back(frames[1]);
    heard.push_back(frames[2]);
    auto want = model(heard, std::vector<int>(heard.size(), 16), 1.0, 44100);
    for (auto *part : {&held, &held2, &resumed})
        played.insert(played.end(), part->begin(), part->end());
    expect_close(played, want, 2e-5);
}

TEST_F(Oscbank, SpeedZeroBeforeTheBangStillReadsTheFirstFrame)
{
    auto frames = random_frames(3, 7, 11);
    open_text(analysis_text(16, 1, frames));
    stub::send_float_method(x, "ft2", 0);
    bang();
    render(256);
    EXPECT_EQ(std::vector<float>(x->x_amp, x->x_amp + 7), frames[0].amp);
    // At speed 1 the three frames would end after 48 samples; still playing after 256 shows that
    // the hold reads nothing more.
    EXPECT_EQ(x->x_playing, 1.0f);
}

TEST_F(Oscbank, RebuildingTheGraphResumesAtTheSameSample)
{
    auto frames = random_frames(6, 255, 12);
    open_text(analysis_text(512, 2, frames));
    bang();
    auto whole = render(1024);
    bang();
    auto part = render(320);      // stops 64 samples into frame 2
    auto rest = render(704);      // render() registers the routine again, as a graph rebuild does
    part.insert(part.end(), rest.begin(), rest.end());
    // The position within the frame, the phases and the amplitudes must live in the object, as a
    // new registration of the routine would lose anything kept elsewhere.
    EXPECT_EQ(part, whole);
}

TEST_F(Oscbank, LeftInletFloatChangesNothing)
{
    auto frames = random_frames(3, 7, 13);
    open_text(analysis_text(16, 1, frames));
    bang();
    auto plain = render(64);
    x->x_f = 7.0f;
    bang();
    EXPECT_EQ(render(64), plain);
}

TEST_F(Oscbank, WildPitchNeverPutsNanOnTheOutput)
{
    open_text(analysis_text(16, 1, random_frames(6, 7, 14)));
    for (float pitch : {NAN, INFINITY, -INFINITY, 1e30f, -1e30f}) {
        stub::send_float_method(x, "ft3", pitch);
        bang();
        // 96 samples cover all six frames, so a phase spoiled in one frame is carried into the
        // next ones. Only finiteness is asked, not a particular sound.
        for (float s : render(96))
            ASSERT_TRUE(isfinite(s)) << pitch;
    }
}
