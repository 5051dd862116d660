// kestrin~ in the real Pd at wall-clock pace (not -batch) while every read()
// of its analysis file takes 5 ms, injected by strace, as a slow USB stick or
// a network folder behaves: 20 s of audio must take 20 s, no frame read may
// wait for the disk, and frames are held only while the first reads of the
// head come in. Slow: built with KESTRIN_SLOW_TESTS, run by scripts/test.sh.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "pd_run.h"
#include "random_analysis.h"

namespace {

struct slow_case {
    const char *name;
    double file_seconds;
    bool loop;  // the end-of-file bang sent back as a bang
};

void PrintTo(const slow_case &c, std::ostream *os) { *os << c.name; }

class SlowDisk : public ::testing::TestWithParam<slow_case> {};

TEST_P(SlowDisk, TwentySecondsTakeTwentySecondsWithNoWait)
{
    const slow_case &c = GetParam();
    std::string dir = e2e::temp_dir();
    std::string path = e2e::write_text(dir, "a.txt", e2e::dense_1024(c.file_seconds, 3));
    std::string waits = dir + "/waits.txt", trace = dir + "/strace.log";

    const int blocks = 20 * 44100 / 64;  // 20 s
    e2e::session s;
    s.realtime = true;
    s.record = 64;
    s.extra_blocks = 1;
    s.holder = "kbox";
    s.bang_back = c.loop;
    s.dir = dir;
    // Deleted at the end, so that it writes its count.
    s.events = {{0, 0, "open " + path}, {0, 0, "bang"}, {blocks, 0, "; pd-kbox clear"}};
    s.wrapper = "env KESTRIN_WAIT_LOG=" + waits + " " STRACE_BINARY " -f --seccomp-bpf -o " + trace +
                " -e trace=read -e inject=read:delay_enter=5000 -P " + path;

    auto t0 = std::chrono::steady_clock::now();
    e2e::result r = e2e::run(s);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    ASSERT_TRUE(r.quit) << r.console;
    EXPECT_TRUE(e2e::problem_lines(r.console).empty()) << r.console;
    EXPECT_NEAR(wall, 20.0, 1.0) << "20 s of audio took " << wall << " s";
    std::ifstream in(waits);
    std::string w, h;
    unsigned long long nwaits = ~0ull, held = ~0ull;
    in >> w >> nwaits >> h >> held;
    EXPECT_EQ(w + " " + h, "waits held");
    EXPECT_EQ(nwaits, 0u);
    EXPECT_LT(held, 20 * 44100 / 256 / 100) << "held more than 1 % of the frames";
    if (c.loop) {
        EXPECT_GE(r.eof_bangs, 9);
    }
    // The delay was there: reads of the file were held.
    int delayed = e2e::delayed_reads(trace);
    EXPECT_GT(delayed, 2) << "strace delayed no read of the file";
    std::cerr << c.name << ": " << wall << " s wall, " << delayed << " reads delayed, "
              << r.eof_bangs << " ends of file, " << held << " frames held\n";
}

INSTANTIATE_TEST_SUITE_P(Files, SlowDisk,
                         ::testing::Values(slow_case{"TwentySecondFile", 21, false},
                                           slow_case{"TwoSecondFileLooped", 2, true}),
                         [](const ::testing::TestParamInfo<slow_case> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
