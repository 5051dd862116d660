#include <math.h>
#include <string.h>

#include <cmath>
#include <random>
#include <vector>

#include "fixture.h"
#include "synth/table_lookup.h"

class TableLookup : public KestrinTest {};

TEST_F(TableLookup, Interp4Cases)
{
    const float *t = x->x_table;
    struct row { float pos; float want; bool exact; };
    for (const row &r : {row{0.0f, 0.0f, true}, row{256.0f, 1.0f, true}, row{1280.0f, 1.0f, true},
                         row{0.5f, 0.0030680f, false}, row{1023.5f, -0.0030680f, false},
                         row{-0.5f, -0.0030680f, false}, row{1024.5f, 0.0030680f, false},
                         row{128.5f, 0.709273f, false}, row{-256.0f, -1.0f, true},
                         row{512.0f, t[512], true}}) {
        float got = interp4(t, r.pos, 1024);
        if (r.exact)
            EXPECT_EQ(got, r.want) << r.pos;
        else
            EXPECT_NEAR(got, r.want, 5e-7) << r.pos;
    }
    // Wrapped positions read the same taps.
    EXPECT_EQ(interp4(t, 1024.5f, 1024), interp4(t, 0.5f, 1024));
}

TEST_F(TableLookup, Interp4FollowsTheSine)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(-5000.0f, 5000.0f);
    for (int i = 0; i < 100000; i++) {
        float p = pos(rng);
        ASSERT_NEAR(interp4(x->x_table, p, 1024), sin(p * 6.283185307179586 / 1024.0), 5e-7) << p;
    }
}

TEST_F(TableLookup, ModSCases)
{
    struct row { float in, want; };
    for (const row &r : {row{2048.0f, 0.0f}, row{1023.75f, 1023.75f}, row{5000.5f, 904.5f},
                         row{1500.25f, 476.25f}, row{-1500.25f, -476.25f}, row{-3.5f, -3.5f},
                         row{0.0f, 0.0f}, row{2147483520.0f, 896.0f}})
        EXPECT_EQ(modS(r.in, 1024), r.want) << r.in;
}

TEST_F(TableLookup, EveryFloatGivesADefinedResult)
{
    const float *t = x->x_table;
    for (float bad : {NAN, -NAN, INFINITY, -INFINITY}) {
        EXPECT_EQ(interp4(t, bad, 1024), 0.0f);
        EXPECT_EQ(modS(bad, 1024), 0.0f);
    }
    // Beyond the 32-bit range a float is a whole number, reduced exactly.
    struct row { float in, wrapped; };
    for (const row &r : {row{3e9f, 512.0f}, row{-3e9f, -512.0f}, row{2147483648.0f, 0.0f},
                         row{-2147483904.0f, -256.0f}, row{1e30f, fmodf(1e30f, 1024.0f)},
                         row{3.4e38f, fmodf(3.4e38f, 1024.0f)}}) {
        EXPECT_EQ(modS(r.in, 1024), r.wrapped) << r.in;
        EXPECT_EQ(interp4(t, r.in, 1024), interp4(t, r.wrapped, 1024)) << r.in;
    }
    // The lowest 32-bit integer is still inside the range.
    EXPECT_EQ(modS(-2147483648.0f, 1024), 0.0f);
    EXPECT_EQ(interp4(t, -2147483648.0f, 1024), 0.0f);
}

// The wrap without a division, for a power of two, against the quotient C
// truncates, for sizes that are and are not powers of two: random floats of
// every size and sign, and the neighbours of each multiple and of the range's ends.
TEST_F(TableLookup, ModSMatchesTheTruncatedQuotient)
{
    auto by_division = [](float v, int32_t n) {
        if (!isfinite(v))
            return 0.0f;
        if (!(v >= -2147483648.0f && v < 2147483648.0f))
            return fmodf(v, (float)n);
        int32_t i = (int32_t)v;
        return v - (float)((i / n) * n);
    };
    std::mt19937 rng(11);
    std::uniform_int_distribution<uint32_t> bits;
    std::vector<float> in;
    for (int i = 0; i < 400000; i++) {
        uint32_t u = bits(rng);
        float f;
        memcpy(&f, &u, sizeof f);
        in.push_back(f);
        in.push_back(std::ldexp((float)(int32_t)u, -(int)(u % 24)));  // phases near the table
    }
    for (float edge : {0.0f, -0.0f, 1024.0f, -1024.0f, 2147483520.0f, -2147483648.0f, 2147483648.0f,
                       -2147483904.0f, 1e-30f, -1e-30f})
        for (float step : {-INFINITY, INFINITY}) {
            float v = edge;
            for (int k = 0; k < 4; k++, v = std::nextafter(v, step))
                in.push_back(v);
        }
    for (int32_t n : {1024, 1, 2, 4096, 1000, 3}) {
        for (float v : in) {
            float want = by_division(v, n), got = modS(v, n);
            ASSERT_EQ(memcmp(&want, &got, sizeof want), 0) << v << " mod " << n;
        }
    }
}
