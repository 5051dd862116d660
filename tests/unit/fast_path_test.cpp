// The vector paths against the plain routine, bit for bit, on random frames
// built to reach every corner: signed zeros, subnormals, sums that underflow
// to -0 or overflow, amplitudes that are not finite, huge and non-finite
// positions, negative pitch, silent partials.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "test_env.h"
#include "fixture.h"
#include "synth/frame_start.h"
#include "synth/kernel_select.h"
#include "synth/render_ahead.h"

namespace {

// Sanitizer builds run the same cases over fewer samples.
#ifdef KESTRIN_TEST_QUICK
const int kSampleBudget = 2000;
#else
const int kSampleBudget = 16000;
#endif

struct config {
    int npartials;
    int framelen;
    int block;
    float sr;
    double silent;  // share of partials silent in a frame
    float pitch;
    unsigned seed;
};

float random_amp(std::mt19937 &rng, bool tiny_frame)
{
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    int pick = (int)(rng() % 100);
    if (tiny_frame) {
        // Terms this small round to zeros of either sign.
        float d = (float)(1 + rng() % 3) * 1.4e-45f;
        return pick < 50 ? d : -d;
    }
    if (pick < 75)
        return u(rng);
    if (pick < 85) {
        uint32_t bits = (rng() & 0x807FFFFFu) | 1u;  // subnormal
        float f;
        memcpy(&f, &bits, sizeof f);
        return f;
    }
    if (pick < 90)
        return pick & 1 ? 0.0f : -0.0f;  // a zero in a partial that is not silent
    return u(rng) * 1000.0f;
}

float random_freq(std::mt19937 &rng)
{
    int pick = (int)(rng() % 1000);
    if (pick < 850)
        return std::uniform_real_distribution<float>(-200000.0f, 200000.0f)(rng);
    if (pick < 980)
        return std::uniform_real_distribution<float>(-50.0f, 50.0f)(rng);
    // Positions beyond the 32-bit range, or not finite.
    const float special[] = {1e12f, -3e38f, INFINITY, -INFINITY, NAN, 4.5e9f};
    return special[rng() % 6];
}

void put(std::ostream &s, float f)
{
    if (isnan(f))
        s << "nan";
    else if (isinf(f))
        s << (f > 0 ? "inf" : "-inf");
    else if (f == 0.0f)
        s << (signbit(f) ? "-0" : "0");
    else
        s << f;
}

// Now and then an amplitude that is not finite, or one so large that sums
// overflow; drawn apart from the rest, so that the other values stay as they were.
float rare_amp(std::mt19937 &extra, float a)
{
    const float special[] = {NAN, INFINITY, -INFINITY, 1e38f, -3e38f, 3.4028235e38f};
    return extra() % 64 ? a : special[extra() % 6];
}

std::string random_file(const config &c, int nframes)
{
    std::mt19937 rng(c.seed), extra(c.seed * 7919u + 1u);
    std::ostringstream s;
    s.precision(9);
    s << 2 * (c.npartials + 1) << " 1\n";
    std::vector<bool> silent(c.npartials);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int k = 0; k < c.npartials; k++)
        silent[k] = u(rng) < c.silent;
    for (int fr = 0; fr < nframes; fr++) {
        bool tiny = rng() % 8 == 0;
        for (int k = 0; k < c.npartials; k++) {
            if (rng() % 20 == 0)
                silent[k] = u(rng) < c.silent;  // partials fall silent and wake up
            put(s, rare_amp(extra, silent[k] ? (rng() & 1 ? 0.0f : -0.0f) : random_amp(rng, tiny)));
            s << ' ';
        }
        for (int k = 0; k < c.npartials; k++) {
            put(s, random_freq(rng));
            s << ' ';
        }
        s << '\n';
    }
    return s.str();
}

// A speed that makes frames of exactly len samples from this hop.
float speed_for(int hop, int len)
{
    float s = (float)hop / (float)len;
    for (int step = 0; step < 64 && kestrin_framelen(hop, s) != len; step++)
        s = kestrin_framelen(hop, s) > len ? nextafterf(s, INFINITY) : nextafterf(s, 0.0f);
    return s;
}

void perform(t_kestrin *x, float *out, int n)
{
    std::vector<t_sample> in(n), samples(n);  // double in a double-precision Pd
    t_int w[5] = {0, (t_int)in.data(), (t_int)samples.data(), (t_int)n, (t_int)x};
    kestrin_perform(w);
    std::copy(samples.begin(), samples.end(), out);
}

bool same_bits(float a, float b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// The paths this CPU runs besides the plain one.
std::vector<kestrin_kernel_id> fast_kernels()
{
    std::vector<kestrin_kernel_id> ids;
    for (kestrin_kernel_id id : {KESTRIN_KERNEL_AVX512, KESTRIN_KERNEL_AVX2, KESTRIN_KERNEL_SSE2,
                                 KESTRIN_KERNEL_NEON, KESTRIN_KERNEL_PORTABLE})
        if (kestrin_kernel_available(id))
            ids.push_back(id);
    return ids;
}

class FastPath : public KestrinTest {
protected:
    void TearDown() override
    {
        kestrin_kernel_init();
        KestrinTest::TearDown();
    }

    // Plays one file on a plain reference object and on `copies` objects per
    // fast path, each forced to its path for most blocks (and to the plain one
    // now and then, so the switch also falls mid-frame). Once each, a bang and
    // a reopen fall mid-frame. With the worker pool, pauses now and then let
    // the workers get ahead. With restarts, each end of the file is followed
    // by a bang, as a patch looping at its end-of-file bang sends it. Returns
    // how many samples came out as -0.
    int compare(const config &c, const std::vector<kestrin_kernel_id> &kernels, int copies = 1,
                bool pauses = false, int restarts = 0, int budget = kSampleBudget)
    {
        int nframes = budget / c.framelen + 2;
        std::string path = write_file("r.txt", random_file(c, nframes));
        stub::set_samplerate(c.sr);
        std::vector<t_kestrin *> objs;
        for (size_t i = 0; i <= kernels.size() * copies; i++)
            objs.push_back(stub::create());
        float speed = speed_for(2 * (c.npartials + 1), c.framelen);
        for (t_kestrin *o : objs) {
            stub::send(o, "open", {stub::sym(path.c_str())});
            stub::send_float_method(o, "ft2", speed);
            stub::send_float_method(o, "ft3", c.pitch);
            stub::send(o, "bang");
        }
        std::mt19937 rng(c.seed + 1);
        std::vector<float> want(c.block), got(c.block);
        int negzeros = 0;
        long total = (long)nframes * c.framelen + c.block;
        long bang_at = (long)(rng() % (total / 2)), open_at = (long)(rng() % (total / 2));
        // Until the file ends (a frozen stretch and the restarts make it last longer).
        // A frame at speed 1 lasts a hop, which may be many frames of the test's length.
        long limit = (5 + 2 * restarts) * total + 4L * 2 * (c.npartials + 1);
        int wait_budget = 20000;  // of 100 µs: 2 s a call
        for (long done = 0; done < limit && !HasFailure(); done += c.block) {
            if (objs[0]->x_playing == 0.0f) {
                if (restarts-- == 0)
                    break;
                stub::run_clocks();
                for (t_kestrin *o : objs)
                    stub::send(o, "bang");
            }
            // Now and then another speed (frozen, faster) for the next frames; past
            // the file's length the analysed speed again, once: a freeze would
            // otherwise hold a short file for ever.
            float s = -1.0f;
            if (done < total && rng() % 16 == 0)
                // 1 makes frames of the hop, as long as frozen ones.
                s = (const float[]){speed, speed, 0.0f, 2.0f * speed, 1.0f}[rng() % 5];
            else if (done >= total && done < total + c.block)
                s = speed;
            if (s >= 0.0f)
                for (t_kestrin *o : objs)
                    stub::send_float_method(o, "ft2", s);
            // And now and then another pitch, which a frame made ahead must not miss.
            if (rng() % 16 == 0) {
                float p = (const float[]){c.pitch, 1.5f * c.pitch, -c.pitch}[rng() % 3];
                for (t_kestrin *o : objs)
                    stub::send_float_method(o, "ft3", p);
            }
            for (t_kestrin *o : objs) {
                if (done / c.block == open_at / c.block)
                    stub::send(o, "open", {stub::sym(path.c_str())});
                if (done / c.block == bang_at / c.block || done / c.block == open_at / c.block)
                    stub::send(o, "bang");
            }
            if (pauses && rng() % 4 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
                // On a loaded machine the workers, at a lower priority, may not
                // run for milliseconds: the frames being made ahead are given
                // that long, within a budget (one may wait on text that only
                // later blocks hand out).
                for (t_kestrin *o : objs)
                    while (render_ahead_next_making(o->x_ahead) && wait_budget-- > 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            kestrin_kernel_force(KESTRIN_KERNEL_PLAIN);
            perform(objs[0], want.data(), c.block);
            for (int i = 0; i < c.block; i++)
                negzeros += want[i] == 0.0f && signbit(want[i]);
            for (size_t p = 1; p < objs.size(); p++) {
                t_kestrin *o = objs[p];
                kestrin_kernel_id kernel = kernels[(p - 1) % kernels.size()];
                kestrin_kernel_force(rng() % 8 ? kernel : KESTRIN_KERNEL_PLAIN);
                perform(o, got.data(), c.block);
                for (int i = 0; i < c.block; i++)
                    if (!same_bits(want[i], got[i])) {
                        ADD_FAILURE() << "sample " << done + i << ": plain " << want[i] << ", "
                                      << kestrin_kernel_name(kernel) << " " << got[i]
                                      << " (N " << c.npartials << ", frame " << c.framelen
                                      << ", block " << c.block << ", sr " << c.sr << ", silent "
                                      << c.silent << ", seed " << c.seed << ", object " << p << ")";
                        break;
                    }
                EXPECT_EQ(o->x_playing, objs[0]->x_playing);
            }
        }
        EXPECT_EQ(objs[0]->x_playing, 0.0f) << "the file should have ended";
        for (t_kestrin *o : objs) {
            copied += render_ahead_copied(o->x_ahead);
            made += render_ahead_made(o->x_ahead);
            made_first += render_ahead_made_first(o->x_ahead);
            stub::destroy(o);
        }
        return negzeros;
    }

    int64_t copied = 0;  // samples the objects took from the worker pool
    int64_t made = 0;    // frame starts that took a frame made ahead
    int64_t made_first = 0;  // of them, frame 1 at a restart
};

TEST_F(FastPath, MatchesThePlainRoutineBitForBit)
{
    std::vector<kestrin_kernel_id> kernels = fast_kernels();
    if (kernels.empty())
        GTEST_SKIP() << "no vector path on this build";
    const int framelens[] = {256, 114, 853, 128, 100};
    const int blocks[] = {64, 37};
    const float rates[] = {44100, 48000, 96000};
    const double silent[] = {0.0, 0.5, 0.9};
    const int npartials[] = {31, 7, 63, 40};
    const float pitches[] = {1.0f, -1.5f, 3.7f};
    unsigned seed = 1;
    int negzeros = 0;
    for (int len : framelens)
        for (int block : blocks)
            for (float sr : rates)
                for (double s : silent) {
                    config c{npartials[seed % 4], len, block, sr, s, pitches[seed % 3], seed};
                    seed++;
                    negzeros += compare(c, kernels);
                    if (HasFailure())
                        return;
                }
    // The -0 recomputation must have been reached.
    EXPECT_GT(negzeros, 0);
}

// The same with the worker pool forced on for every frame, at several sizes:
// groups rendered ahead by the workers, or by the audio thread when they lag,
// give the plain routine's samples, for many objects at once.
class FastPathThreads : public FastPath, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        test_setenv("KESTRIN_THREADS", std::to_string(GetParam()).c_str());
        FastPath::SetUp();
    }
    void TearDown() override
    {
        FastPath::TearDown();
        test_unsetenv("KESTRIN_THREADS");
    }
};

TEST_P(FastPathThreads, MatchesThePlainRoutineBitForBit)
{
    std::vector<kestrin_kernel_id> kernels = fast_kernels();
    if (kernels.empty())
        GTEST_SKIP() << "no vector path on this build";
    // 24: several frame starts in a block, each handing out the next.
    const int framelens[] = {256, 114, 853, 100, 4099, 24};
    const int blocks[] = {64, 37};
    const int npartials[] = {31, 7, 130, 63};
    unsigned seed = 100;
    for (int len : framelens)
        for (int block : blocks) {
            config c{npartials[seed % 4], len, block, 44100, seed % 2 ? 0.5 : 0.0,
                     seed % 3 ? 1.0f : -1.5f, seed};
            seed++;
            compare(c, kernels, 3, true);
            if (HasFailure())
                return;
        }
    EXPECT_GT(copied, 0) << "no group came from the workers";
    EXPECT_GT(made, 0) << "no frame start took a frame made ahead";
}

// Looping at the end-of-file bang, at sizes whose groups are 32, 16 and 8
// samples: the restarts take frame 1 made ahead, with the samples of the
// plain routine's restart.
TEST_P(FastPathThreads, RestartsAtTheEndOfFileTakeFrameOneMadeAhead)
{
    std::vector<kestrin_kernel_id> kernels = fast_kernels();
    if (kernels.empty())
        GTEST_SKIP() << "no vector path on this build";
    struct sized {
        int npartials, framelen, block, budget;
    };
    const sized cases[] = {{63, 256, 64, 2000}, {2100, 300, 64, 1200}, {5000, 331, 37, 900}};
    unsigned seed = 300;
    for (const sized &z : cases) {
        config c{z.npartials, z.framelen, z.block, 48000, seed % 2 ? 0.0 : 0.1, seed % 3 ? 1.0f : -1.5f, seed};
        seed++;
        int64_t made_before = made;
        compare(c, kernels, 1, true, 4, z.budget * kSampleBudget / 16000);
        // Large frames are made from the block after the hand-out: still ahead.
        EXPECT_GT(made, made_before) << "N " << z.npartials << ": no frame start took a frame made ahead";
        if (HasFailure())
            return;
    }
    EXPECT_GT(copied, 0) << "no group came from the workers";
    EXPECT_GT(made_first, 0) << "no restart took frame 1 made ahead";
}

INSTANTIATE_TEST_SUITE_P(Workers, FastPathThreads, ::testing::Values(1, 3, 8));

}  // namespace
