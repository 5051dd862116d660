// The worker pool in the real Pd: a rich file played with the pool forced on
// gives the samples of the plain routine with no pool, through speed changes,
// freezes, frames that start mid-block, and a bang and an open mid-frame.
// Pd's [block~] takes only powers of two, so odd frame lengths stand in for
// odd blocks here (the unit tests run blocks of 37).
#include <gtest/gtest.h>
#include <string.h>

#include "pd_run.h"
#include "random_analysis.h"

namespace {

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

}  // namespace

TEST(Pool, GivesThePlainSamplesInTheHost)
{
    std::string dir = e2e::temp_dir();
    e2e::write_text(dir, "r.txt", e2e::random_analysis(1024, 8, 200, 3));
    e2e::result want = play(dir, "KESTRIN_KERNEL=plain KESTRIN_THREADS=0");
    ASSERT_TRUE(want.quit) << want.console;
    ASSERT_EQ(want.samples.size(), 16384u);
    for (const char *kernel : {"avx512", "avx2", "sse2", "portable", "plain"})
        for (const char *threads : {"1", "3", "8", ""}) {
            std::string env = std::string("KESTRIN_KERNEL=") + kernel;
            if (*threads)
                env += std::string(" KESTRIN_THREADS=") + threads;
            e2e::result got = play(dir, env);
            ASSERT_TRUE(got.quit) << env << got.console;
            EXPECT_TRUE(e2e::problem_lines(got.console).empty()) << env << got.console;
            size_t at;
            EXPECT_TRUE(e2e::same_bits(want.samples, got.samples, &at))
                << env << ": sample " << at << " differs";
        }
}
