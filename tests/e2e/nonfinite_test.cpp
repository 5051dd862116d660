// Amplitudes that are not finite, and sums that overflow, in the real Pd on
// every kernel and worker count: no output sample is NaN or infinite, the
// end-of-file bang comes when it does for the same file with 0 there, and
// the rest plays as that file does.
#include <ctype.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "pd_run.h"

namespace {

// W 128, V 2: 63 partials and a hop of 64, so one frame per Pd block at speed
// 1; 6 frames. Partials 0 and 1 sound (0.5 at 440 Hz, 0.25 at 660 Hz).
const int kPartials = 63, kFrames = 6;

enum where { ONE_PARTIAL, EVERY_PARTIAL, TWO_PARTIALS };

// With peaks, every partial is at a quarter of 44.1 kHz, where the sine's
// samples are 0, 1, 0, -1: huge amplitudes then overflow the sum in any frame.
std::string file(const std::string &value, where w, int at_frame, bool peaks)
{
    std::string t = "128 2\n";
    for (int f = 0; f < kFrames; f++) {
        for (int k = 0; k < kPartials; k++) {
            bool here = f == at_frame && (w == EVERY_PARTIAL || k == 0 || (w == TWO_PARTIALS && k == 1));
            t += here ? value : k == 0 ? "0.5" : k == 1 ? "0.25" : "0";
            t += ' ';
        }
        for (int k = 0; k < kPartials; k++)
            t += std::to_string(peaks ? 11025 : k == 0 ? 440 : k == 1 ? 660 : 200 * k) + ' ';
        t += '\n';
    }
    return t;
}

enum motion { AS_IS, FREEZE, SPEEDS };
const char *const kMotionNames[] = {"as is", "frozen on frame 3", "at speeds 0.5 and 2"};

struct row {
    std::string value;
    where w;
    int frame;
    motion m;
    bool overflows;  // finite, but sums beyond float
    int turn;        // which worker count goes with which kernel
};

void PrintTo(const row &r, std::ostream *os)
{
    const char *w[] = {"one partial", "every partial", "two partials"};
    *os << r.value << " in " << w[r.w] << " of frame "
        << r.frame << ", " << kMotionNames[r.m];
}

const int kRecord = 1536;  // three times round the file, or more, with the end-of-file bang wired back

e2e::result play(const std::string &dir, const std::string &name, motion m, const std::string &env)
{
    e2e::session s;
    s.dir = dir;
    s.record = kRecord;
    s.wrapper = "env " + env;
    s.eof_reply = "bang";  // the restarts show where each end-of-file bang came
    s.events = {{0, 0, "open " + name}, {0, 0, "bang"}};
    if (m == FREEZE)
        s.events.insert(s.events.end(), {{3, 1, "0"}, {6, 1, "1"}});
    if (m == SPEEDS)
        s.events.insert(s.events.end(), {{1, 1, "0.5"}, {8, 1, "2"}, {14, 1, "1"}});
    return e2e::run(s);
}

bool same_bits(float a, float b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// Each value, in one partial and in all, at the first frame, mid-file and the
// last, with and without a freeze and speed changes: a lean cross-product in
// which every value meets every frame, and every placement and motion.
std::vector<row> rows()
{
    const char *nonfinite[] = {"nan", "inf", "INFINITY", "-nan", "1e39", "1e99999999999999999999"};
    const int frames[] = {0, 2, kFrames - 1};
    std::vector<row> t;
    int i = 0;
    for (const char *v : nonfinite)
        for (int f : frames) {
            // The motion turns with the value, so that each frame meets each.
            t.push_back({v, i % 2 ? EVERY_PARTIAL : ONE_PARTIAL, f, (motion)((i + i / 3) % 3), false, i});
            i++;
        }
    for (int f : frames) {
        t.push_back({"1e38", EVERY_PARTIAL, f, (motion)(i % 3), true, i});
        i++;
        t.push_back({"3e38", TWO_PARTIALS, f, (motion)(i % 3), true, i});
        i++;
    }
    return t;
}

class NonFiniteInPd : public ::testing::TestWithParam<row> {};

// Every kernel and every worker count (unset among them), paired so that
// each row tries all kernels and the rows between them every pairing.
TEST_P(NonFiniteInPd, NothingNonFiniteComesOutAndTheRestPlays)
{
    const row &r = GetParam();
    std::string dir = e2e::temp_dir();
    e2e::write_text(dir, "bad.txt", file(r.value, r.w, r.frame, r.overflows));
    e2e::write_text(dir, "zero.txt", file("0", r.w, r.frame, r.overflows));
    e2e::result zero = play(dir, "zero.txt", r.m, "KESTRIN_KERNEL=plain KESTRIN_THREADS=0");
    ASSERT_TRUE(zero.quit) << zero.console;
    ASSERT_EQ(zero.samples.size(), (size_t)kRecord);
    ASSERT_GE(zero.eof_bangs, 2);

    const char *kernels[] = {"plain", "portable", "sse2", "avx2", "avx512"};
    const char *threads[] = {"0", "1", "3", "8", ""};
    std::vector<float> first;
    for (int c = 0; c < 5; c++) {
        const char *t = threads[(c + r.turn) % 5];
        std::string env = std::string("KESTRIN_KERNEL=") + kernels[c];
        if (*t)
            env += std::string(" KESTRIN_THREADS=") + t;
        e2e::result got = play(dir, "bad.txt", r.m, env);
        ASSERT_TRUE(got.quit) << env << got.console;
        EXPECT_TRUE(e2e::problem_lines(got.console).empty()) << env << got.console;
        ASSERT_EQ(got.samples.size(), (size_t)kRecord);
        ASSERT_EQ(got.nonfinite.size(), (size_t)kRecord);
        EXPECT_EQ(got.eof_bangs, zero.eof_bangs) << env;
        for (int i = 0; i < kRecord; i++)
            ASSERT_EQ(got.nonfinite[i], 0.0f) << env << ": sample " << i << " is not finite";
        if (!r.overflows) {
            // Read as 0: the file with 0 there, bit for bit.
            for (int i = 0; i < kRecord; i++)
                ASSERT_TRUE(same_bits(got.samples[i], zero.samples[i]))
                    << env << ": sample " << i << " is " << got.samples[i] << ", not "
                    << zero.samples[i];
            continue;
        }
        // Finite but huge: every path gives the same samples; where they differ
        // from the file with 0 there, they are the huge sums (the recording
        // writes those beyond 2^64 as 0) or the 0 of a sum that overflowed.
        if (first.empty())
            first = got.samples;
        int same_blocks = 0;
        for (int b = 0; b < kRecord; b += 64) {
            bool same = true;
            for (int i = b; i < b + 64; i++) {
                ASSERT_TRUE(same_bits(got.samples[i], first[i])) << env << ": sample " << i;
                float v = got.samples[i];
                if (!same_bits(v, zero.samples[i])) {
                    same = false;
                    ASSERT_TRUE(v == 0.0f || fabsf(v) >= 1.0f) << env << ": sample " << i << " is " << v;
                }
            }
            same_blocks += same;
        }
        // The huge frame is crossfaded in over its block and out over the next.
        EXPECT_GE(same_blocks, kRecord / 64 / 2) << env;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, NonFiniteInPd, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<row> &i) {
                             std::string v = i.param.value;
                             std::string name;
                             for (char ch : v)
                                 name += isalnum((unsigned char)ch) ? ch : ch == '-' ? 'm' : '_';
                             if (name.size() > 12)
                                 name = name.substr(0, 12);
                             return std::to_string(i.index) + "_" + name;
                         });

}  // namespace
