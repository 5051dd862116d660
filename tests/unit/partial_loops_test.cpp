// The loops over every partial give, float for float, what one partial at
// a time gives: modS for the wrap, the increment's expression, the list of
// sounding partials. Lengths that are not multiples of four reach the tails.
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "synth/partial_loops.h"
#include "synth/table_lookup.h"

namespace {

bool same_bits(float a, float b)
{
    // Comparing bytes tells -0 from 0 and lets a NaN equal the same NaN, neither of which == does.
    return memcmp(&a, &b, sizeof a) == 0;
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST(PartialLoops, WrapMatchesModSOnEveryKindOfPhase)
{
    // Phases where truncation, the sign, the range and non-finite values
    // each take another way, mixed into groups of four with ordinary ones.
    const float odd[] = {0.0f, -0.0f, 0.25f, 1023.75f, 1024.0f, 2048.0f, -1024.0f, -0.5f, -1023.75f,
                         -1024.5f, 2e9f, -2e9f, 2147483520.0f, -2147483648.0f, 2147483648.0f, 3e9f,
                         -3e9f, 1e30f, kInf, -kInf, kNaN, 1e-40f, -1e-40f, 16777217.0f};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> ordinary(-3000.0f, 3000.0f), step(0.0f, 40.0f);
    std::uniform_int_distribution<int> pick(0, 3);
    for (int32_t size : {1024, 1, 1000}) {
        for (float len : {0.0f, 1.0f, 256.0f, 4099.0f, 65536.0f}) {
            // With groups of four, 3 runs the tail alone, 4 a group alone, and 7, 67 and 4099
            // groups followed by a tail of three.
            for (int32_t n : {0, 3, 4, 7, 67, 4099}) {
                std::vector<float> phase(n), incr(n);
                for (int32_t k = 0; k < n; k++) {
                    phase[k] = pick(rng) == 0 ? odd[k % (sizeof odd / sizeof odd[0])] : ordinary(rng);
                    // A zero increment lets an odd phase such as 1024 or 2e9 reach the wrap
                    // unchanged, where a step added to it could move it off the edge.
                    incr[k] = pick(rng) == 0 ? 0.0f : step(rng);
                }
                // The wrap works in place, so the starting phases stay in their own vector for the
                // expected value.
                std::vector<float> got = phase;
                kestrin_wrap_phases(got.data(), incr.data(), n, len, size);
                for (int32_t k = 0; k < n; k++) {
                    // The product is formed first and the phase added after; another grouping
                    // could round differently and fail the bit comparison.
                    float want = modS((len * incr[k]) + phase[k], size);
                    ASSERT_TRUE(same_bits(got[k], want))
                        << "size " << size << " len " << len << " phase " << phase[k] << " incr " << incr[k]
                        << ": " << got[k] << " against " << want;
                }
            }
        }
    }
}

TEST(PartialLoops, IncrementsMatchTheExpression)
{
    const float freqs[] = {0.0f, -0.0f, 440.0f, 22050.0f, 1e-40f, 3e38f, -7.5f, kInf, kNaN, 0.001f, 19999.99f};
    for (float pitch : {1.0f, 0.5f, 1.75f, 0.0f, -1.0f, 1e-30f}) {
        for (float sr : {44100.0f, 48000.0f, 96000.0f, 0.0f}) {
            for (int32_t n : {0, 1, 4, 5, 11, 47}) {
                std::vector<float> freq(n), got(n, -1.0f);
                // Steps of 7 through 11 values visit all of them, as the two share no factor, so
                // lengths 11 and 47 cover the whole list and put unlike values side by side.
                for (int32_t k = 0; k < n; k++)
                    freq[k] = freqs[(k * 7) % (sizeof freqs / sizeof freqs[0])];
                kestrin_increments(got.data(), freq.data(), n, pitch, 1024.0f, sr);
                for (int32_t k = 0; k < n; k++) {
                    // The order of the operations is part of the result: 3e38 * 1024 overflows to
                    // infinity before the division can bring it back. A rate of 0 gives infinities
                    // and NaNs, which must match too.
                    float want = ((pitch * freq[k]) * 1024.0f) / sr;
                    ASSERT_TRUE(same_bits(got[k], want)) << "pitch " << pitch << " sr " << sr << " freq " << freq[k];
                }
            }
        }
    }
}

TEST(PartialLoops, ListsTheSoundingPartialsInOrder)
{
    // Runs of sounding and silent partials of every length, -0 as silent.
    std::mt19937 rng(5);
    for (double density : {0.0, 0.1, 0.5, 0.9, 1.0}) {
        std::bernoulli_distribution sounds(density), negative(0.5);
        for (int32_t n : {0, 1, 3, 4, 9, 64, 1001}) {
            std::vector<float> prevamp(n), amp(n);
            for (int32_t k = 0; k < n; k++) {
                prevamp[k] = sounds(rng) ? 0.5f : negative(rng) ? -0.0f : 0.0f;
                // The two amplitudes are drawn apart, so partials that only fade in or only fade
                // out occur. As small as 1e-30 is, it still counts as sounding.
                amp[k] = sounds(rng) ? 1e-30f : negative(rng) ? -0.0f : 0.0f;
            }
            std::vector<int32_t> want;
            // A partial is left out only when it is zero at both ends of the frame; with either
            // end nonzero it is heard during the crossfade.
            for (int32_t k = 0; k < n; k++)
                if (!(prevamp[k] == 0.0f && amp[k] == 0.0f))
                    want.push_back(k);
            std::vector<int32_t> active(n, -1);
            int32_t m = kestrin_list_sounding(prevamp.data(), amp.data(), active.data(), n);
            // Only the first m entries are the list, so the rest of the buffer is cut off before
            // comparing both the order and the count.
            active.resize(m);
            EXPECT_EQ(active, want) << "density " << density << " n " << n;
        }
    }
}
