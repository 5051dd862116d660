// The worker pool in the real Pd: a rich file played with the pool forced on
// gives the samples of the plain routine with no pool, through speed changes,
// freezes, frames that start mid-block, and a bang and an open mid-frame.
// Pd's [block~] takes only powers of two, so odd frame lengths stand in for
// odd blocks here (the unit tests run blocks of 37).
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <sstream>

#include "pd_run.h"

namespace {

// W 1024, V 8: 511 partials, most sounding, a hop of 128.
std::string rich_file(int nframes, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> amp(-0.01f, 0.01f), freq(20.0f, 20000.0f);
    std::ostringstream s;
    s.precision(9);
    s << "1024 8\n";
    for (int f = 0; f < nframes; f++) {
        for (int k = 0; k < 511; k++)
            s << (rng() % 5 ? amp(rng) : 0.0f) << ' ';
        for (int k = 0; k < 511; k++)
            s << freq(rng) << ' ';
        s << '\n';
    }
    return s.str();
}

e2e::result play(const std::string &dir, const std::string &env)
{
    e2e::session s;
    s.dir = dir;
    s.record = 16384;
    s.wrapper = "env " + env;
    s.events = {{0, 0, "open r.txt"},  {0, 0, "bang"},  {9, 1, "0.77"}, {20, 1, "0"},
                {30, 1, "1.3"},        {40, 2, "1.5"},  {57, 0, "bang"}, {90, 0, "open r.txt"},
                {90, 0, "bang"},       {120, 1, "2.56"}, {150, 1, "0.5"}, {200, 2, "-0.75"}};
    return e2e::run(s);
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b, size_t *at)
{
    for (*at = 0; *at < a.size() && *at < b.size(); (*at)++)
        if (memcmp(&a[*at], &b[*at], sizeof(float)) != 0)
            return false;
    return a.size() == b.size();
}

}  // namespace

TEST(Pool, GivesThePlainSamplesInTheHost)
{
    std::string dir = e2e::temp_dir();
    e2e::write_text(dir, "r.txt", rich_file(200, 3));
    e2e::result want = play(dir, "KESTRIN_KERNEL=plain KESTRIN_THREADS=0");
    ASSERT_TRUE(want.quit) << want.console;
    ASSERT_EQ(want.samples.size(), 16384u);
    for (const char *kernel : {"avx2", "sse2", "portable", "plain"})
        for (const char *threads : {"1", "3", "8", ""}) {
            std::string env = std::string("KESTRIN_KERNEL=") + kernel;
            if (*threads)
                env += std::string(" KESTRIN_THREADS=") + threads;
            e2e::result got = play(dir, env);
            ASSERT_TRUE(got.quit) << env << got.console;
            EXPECT_TRUE(e2e::problem_lines(got.console).empty()) << env << got.console;
            size_t at;
            EXPECT_TRUE(same_bits(want.samples, got.samples, &at))
                << env << ": sample " << at << " differs";
        }
}
