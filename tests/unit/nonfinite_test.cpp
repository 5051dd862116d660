// No NaN or infinity leaves the object: an amplitude that is not finite as a
// float plays as 0 on every path (plain, each kernel, the worker pool, the
// pooled parser), and a sum of finite terms that overflows goes out as 0
// while every other sample stays exactly as it was.
#include <math.h>
#include <string.h>

#include <functional>
#include <sstream>

#include "fixture.h"
#include "test_env.h"
#include "runtime/nonfinite.h"
#include "synth/kernel_select.h"

namespace {

// Every form the reader takes as a number that is not finite as float.
const char *const kNonFinite[] = {"nan",  "-nan",  "NAN",  "inf",
                                  "-inf", "INFINITY", "1e39", "-1e39",
                                  "1e99999999999999999999", "3.4028236e38", "0x1p128"};

// W 82, V 2: 40 partials (the pooled parser takes frames this large when
// KESTRIN_THREADS is set), hop 41, 6 frames. amp(frame, partial) gives each
// amplitude's text.
const int kPartials = 40, kFrames = 6;

std::string file(const std::function<std::string(int, int)> &amp)
{
    std::ostringstream s;
    s << 2 * (kPartials + 1) << " 2\n";
    for (int f = 0; f < kFrames; f++) {
        for (int k = 0; k < kPartials; k++)
            s << amp(f, k) << ' ';
        for (int k = 0; k < kPartials; k++)
            s << 100 + 37 * k + 3 * f << ' ';
        s << '\n';
    }
    return s.str();
}

// Partials 0..19 sound; the rest are silent.
std::string good_amp(int f, int k)
{
    return k < 20 ? std::to_string(0.01 * (1 + (k + f) % 7)) : "0";
}

// Where the bad values go.
struct placement {
    const char *name;
    std::function<bool(int, int)> at;
};

const placement kPlacements[] = {
    {"one partial, first frame", [](int f, int k) { return f == 0 && k == 3; }},
    {"every partial, mid-file", [](int f, int) { return f == 2; }},
    {"a silent partial, last frame", [](int f, int k) { return f == kFrames - 1 && k == 30; }},
    {"one partial, two frames running", [](int f, int k) { return (f == 3 || f == 4) && k == 5; }},
};

std::vector<kestrin_kernel_id> all_kernels()
{
    std::vector<kestrin_kernel_id> ids;
    for (kestrin_kernel_id id : {KESTRIN_KERNEL_PLAIN, KESTRIN_KERNEL_PORTABLE, KESTRIN_KERNEL_SSE2,
                                 KESTRIN_KERNEL_AVX2, KESTRIN_KERNEL_AVX512, KESTRIN_KERNEL_NEON})
        if (kestrin_kernel_available(id))
            ids.push_back(id);
    return ids;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b, size_t *at)
{
    for (*at = 0; *at < a.size() && *at < b.size(); (*at)++)
        if (memcmp(&a[*at], &b[*at], sizeof(float)) != 0)
            return false;
    return a.size() == b.size();
}

bool all_finite(const std::vector<float> &v, size_t *at)
{
    for (*at = 0; *at < v.size(); (*at)++)
        if (!isfinite(v[*at]))
            return false;
    return true;
}

// Run with the worker pool as KESTRIN_THREADS says ("" leaves it unset).
class NonFinite : public KestrinTest, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override
    {
        if (*GetParam())
            test_setenv("KESTRIN_THREADS", GetParam());
        KestrinTest::SetUp();
    }
    void TearDown() override
    {
        kestrin_kernel_init();
        KestrinTest::TearDown();
        test_unsetenv("KESTRIN_THREADS");
    }

    // Every frame as the object reads it, amplitudes then frequencies.
    std::vector<float> frames(const std::string &text)
    {
        open_text(text);
        bang();
        std::vector<float> got;
        while (kestrin_advance(x)) {
            got.insert(got.end(), x->x_amp, x->x_amp + x->x_npartials);
            got.insert(got.end(), x->x_freq, x->x_freq + x->x_npartials);
        }
        return got;
    }

    // Plays the file on one path through a freeze and speed changes, until
    // the file has ended and one block more. Also gives the partials the
    // fast path counted as sounding at each block, and the block of the
    // end-of-file bang.
    std::vector<float> play(const std::string &text, kestrin_kernel_id kernel,
                            std::vector<int32_t> *nactive, int *eof_block)
    {
        open_text(text);
        kestrin_kernel_force(kernel);
        bang();
        const int block = 16;
        std::vector<t_sample> in(block), out(block);  // double in a double-precision Pd
        std::vector<float> all;
        t_signal sigs[2] = {};
        sigs[0].s_n = sigs[1].s_n = block;
        sigs[0].s_vec = in.data();
        sigs[1].s_vec = out.data();
        t_signal *sp[2] = {&sigs[0], &sigs[1]};
        kestrin_dsp(x, sp);
        std::vector<t_int> w = stub::last_dsp().w;
        *eof_block = -1;
        for (int b = 0; b < 100 && *eof_block < 0; b++) {
            if (b == 7)
                stub::send_float_method(x, "ft2", 0.0f);  // frozen on frame 2
            if (b == 13)
                stub::send_float_method(x, "ft2", 0.5f);
            if (b == 20)
                stub::send_float_method(x, "ft2", 2.0f);
            stub::last_dsp().fn(w.data());
            all.insert(all.end(), out.begin(), out.end());
            nactive->push_back(x->x_nactive);
            int before = stub::bangs(x->x_done);
            stub::run_clocks();
            if (stub::bangs(x->x_done) > before)
                *eof_block = b;
        }
        stub::send_float_method(x, "ft2", 1.0f);
        return all;
    }
};

TEST_P(NonFinite, AmplitudesThatAreNotFiniteAreReadAsZero)
{
    for (const placement &p : kPlacements)
        for (const char *bad : kNonFinite) {
            std::string with_bad = file([&](int f, int k) { return p.at(f, k) ? bad : good_amp(f, k); });
            std::string with_zero = file([&](int f, int k) { return p.at(f, k) ? "0" : good_amp(f, k); });
            std::vector<float> got = frames(with_bad), want = frames(with_zero);
            ASSERT_EQ(want.size(), (size_t)(2 * kPartials * kFrames));
            size_t at;
            EXPECT_TRUE(same_bits(got, want, &at)) << p.name << ", " << bad << ": number " << at;
        }
}

TEST_P(NonFinite, PlaysAsTheFileWithZeroThereOnEveryPath)
{
    for (const placement &p : kPlacements)
        for (const char *bad : {"nan", "-inf", "1e39"}) {
            std::string with_bad = file([&](int f, int k) { return p.at(f, k) ? bad : good_amp(f, k); });
            std::string with_zero = file([&](int f, int k) { return p.at(f, k) ? "0" : good_amp(f, k); });
            std::vector<int32_t> active_want, active_got;
            int eof_want, eof_got;
            std::vector<float> want = play(with_zero, KESTRIN_KERNEL_PLAIN, &active_want, &eof_want);
            ASSERT_GE(eof_want, 0);
            for (kestrin_kernel_id id : all_kernels()) {
                std::vector<int32_t> active_zero;
                int eof_zero;
                play(with_zero, id, &active_zero, &eof_zero);
                active_got.clear();
                std::vector<float> got = play(with_bad, id, &active_got, &eof_got);
                std::string what = std::string(p.name) + ", " + bad + ", " + kestrin_kernel_name(id);
                size_t at;
                EXPECT_TRUE(same_bits(got, want, &at)) << what << ": sample " << at;
                EXPECT_EQ(eof_got, eof_want) << what;
                // The fast path leaves the bad partials out as it does zeros.
                if (id != KESTRIN_KERNEL_PLAIN) {
                    EXPECT_EQ(active_got, active_zero) << what;
                }
            }
        }
}

// Frames whose every amplitude is finite but whose sums overflow float. The
// same file scaled by 2^-100 (exactly, with no rounding) sums without
// overflow: scaled back, its samples are what the exact sums are. Each sample
// must be that sum, or 0 where the sum overflowed.
TEST_P(NonFinite, OverflowingSumsGoOutAsZeroAndTheRestAsSummed)
{
    struct row {
        const char *name;
        std::function<float(int, int)> amp;
    };
    const row rows[] = {
        {"1e38 on every partial", [](int, int) { return 1e38f; }},
        {"3e38 on two", [](int, int k) { return k < 2 ? 3e38f : 0.0f; }},
        {"FLT_MAX and -FLT_MAX mid-file",
         [](int f, int k) { return f == 2 ? (k % 2 ? -3.4028235e38f : 3.4028235e38f) : 0.01f; }},
    };
    auto text = [](const row &r, float scale) {
        return file([&](int f, int k) {
            char s[64];
            snprintf(s, sizeof s, "%.9g", r.amp(f, k) * scale);  // reads back as the same float
            return std::string(s);
        });
    };
    const float kDown = 0x1p-100f, kUp = 0x1p100f;
    for (const row &r : rows) {
        std::vector<int32_t> active;
        int eof_scaled, eof_plain;
        std::vector<float> scaled = play(text(r, kDown), KESTRIN_KERNEL_PLAIN, &active, &eof_scaled);
        std::vector<float> plain = play(text(r, 1.0f), KESTRIN_KERNEL_PLAIN, &active, &eof_plain);
        EXPECT_EQ(eof_plain, eof_scaled) << r.name;
        ASSERT_EQ(plain.size(), scaled.size());
        size_t at;
        ASSERT_TRUE(all_finite(plain, &at)) << r.name << ": sample " << at << " is " << plain[at];
        int exact = 0, overflowed = 0;
        for (size_t i = 0; i < plain.size(); i++) {
            double sum = (double)scaled[i] * kUp;
            if (fabs(sum) > 3.4028234663852886e38) {
                EXPECT_EQ(plain[i], 0.0f) << r.name << ": sample " << i;
                overflowed++;
            } else if (plain[i] == 0.0f && sum != 0.0) {
                overflowed++;  // a partial sum overflowed before the last term
            } else {
                EXPECT_EQ(plain[i], (float)sum) << r.name << ": sample " << i;
                exact += sum != 0.0;
            }
        }
        EXPECT_GT(overflowed, 0) << r.name << ": the case should overflow";
        EXPECT_GT(exact, overflowed / 4) << r.name << ": most samples should still sound";
        for (kestrin_kernel_id id : all_kernels()) {
            std::vector<float> got = play(text(r, 1.0f), id, &active, &eof_plain);
            EXPECT_TRUE(same_bits(got, plain, &at))
                << r.name << ", " << kestrin_kernel_name(id) << ": sample " << at;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, NonFinite, ::testing::Values("", "0", "1", "3"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return *i.param ? std::string("threads") + i.param
                                             : std::string("threads_unset");
                         });

float from_bits(uint32_t u)
{
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

// Every kind of value, at every length around the eight-at-a-time step:
// finite values (signed zeros, subnormals, the largest) keep their bits,
// infinities and NaNs of any sign and payload become +0, and are counted.
TEST(ZeroNonFinite, KeepsFiniteBitsAndZeroesTheRest)
{
    const uint32_t finite[] = {0x00000000, 0x80000000, 0x00000001, 0x807fffff, 0x3f800000,
                               0x7f7fffff, 0xff7fffff, 0x00800000, 0xbf000000};
    const uint32_t nonfinite[] = {0x7f800000, 0xff800000, 0x7fc00000, 0xffc00000, 0x7f800001,
                                  0xffffffff, 0x7fbfffff};
    std::vector<uint32_t> values(finite, finite + 9);
    values.insert(values.end(), nonfinite, nonfinite + 7);
    for (int n = 0; n <= 19; n++)
        for (size_t start = 0; start < values.size(); start++) {
            std::vector<float> v(n + 1);
            for (int i = 0; i <= n; i++)
                v[i] = from_bits(values[(start + 3 * i) % values.size()]);
            std::vector<float> before = v;
            int bad = 0;
            for (int i = 0; i < n; i++)
                bad += !isfinite(before[i]);
            EXPECT_EQ(kestrin_zero_nonfinite(v.data(), n), bad) << "n " << n;
            for (int i = 0; i <= n; i++) {
                uint32_t was, now;
                memcpy(&was, &before[i], 4);
                memcpy(&now, &v[i], 4);
                uint32_t want = i == n || isfinite(before[i]) ? was : 0u;  // past n untouched
                EXPECT_EQ(now, want) << "n " << n << ", index " << i << ", bits " << std::hex << was;
            }
        }
}

}  // namespace
