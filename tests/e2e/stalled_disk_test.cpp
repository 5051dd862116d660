// kestrin~ in the real Pd at wall-clock pace while the disk stops answering:
// strace holds every read of the analysis file after a reading thread's first
// eleven (the head and the ring's first reads: about 1.4 s to play) for 3 s,
// as a hung network folder or USB stick would. Neither the signal routine nor
// Pd's main thread may wait for it: no block, open or delete comes near the
// 3 s a held read takes, the run keeps time, and the object counts the
// frames it held. (The bounds are far from the scheduler's noise: a shared
// virtual machine makes a block of a few milliseconds now and then, with or
// without a disk.) Slow: built with KESTRIN_SLOW_TESTS.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pd_run.h"
#include "random_analysis.h"

namespace {

// Milliseconds that a [print NAME] line reports.
std::vector<double> printed(const std::string &console, const std::string &name)
{
    std::vector<double> v;
    std::istringstream in(console);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ": ", 0) == 0)
            v.push_back(atof(line.c_str() + name.size() + 2));
    return v;
}

}  // namespace

TEST(StalledDisk, NothingWaitsForADiskThatStopsAnswering)
{
    std::string dir = e2e::temp_dir();
    std::string path = e2e::write_text(dir, "a.txt", e2e::dense_1024(4, 5));
    std::string waits = dir + "/waits.txt", trace = dir + "/strace.log", blocks = dir + "/blocks.txt";
    // [pd kbox] holds the object between two timers; "kin" reaches its inlet.
    // open and delete are timed by [realtime]; the object's end-of-file bang
    // starts it again.
    std::string timed_open = "#X obj 10 10 t b b b;\n";
    std::string patch =
        "#N canvas 0 0 600 400 12;\n"
        "#N canvas 0 0 400 300 kbox 0;\n"
        "#X obj 10 10 sig~ 0;\n"
        "#X obj 10 40 block_timer~ start k;\n"
        "#X obj 10 100 kestrin~;\n"
        "#X obj 10 130 block_timer~ stop k " + blocks + " 20000;\n"
        "#X obj 150 40 r kin;\n"
        "#X connect 0 0 1 0;\n"
        "#X connect 1 0 2 0;\n"
        "#X connect 2 0 3 0;\n"
        "#X connect 4 0 2 0;\n"
        "#X connect 2 1 2 0;\n"
        "#X restore 10 10 pd kbox;\n"
        // 1
        "#X obj 10 40 loadbang;\n"
        // 2: right to left: dsp on, the timed open, the bang
        "#X obj 10 70 t b b b;\n"
        "#X msg 200 70 \\; pd dsp 1;\n"
        "#X obj 10 100 t b b b;\n"           // 4: timed open
        "#X obj 10 130 realtime;\n"          // 5
        "#X msg 100 130 \\; kin open " + path + ";\n"  // 6
        "#X obj 10 160 print open_ms;\n"     // 7
        "#X msg 100 100 \\; kin bang;\n"     // 8
        "#X obj 300 40 delay 6000;\n"        // 9: mid-read, another open
        "#X obj 300 100 delay 15000;\n"      // 10
        "#X obj 300 130 t b b b;\n"          // 11: timed delete
        "#X obj 300 160 realtime;\n"         // 12
        "#X msg 400 160 \\; pd-kbox clear;\n" // 13
        "#X obj 300 190 print delete_ms;\n"  // 14
        "#X obj 300 220 delay 100;\n"        // 15
        "#X msg 300 250 \\; pd quit;\n"      // 16
        "#X obj 300 70 t b b;\n"             // 17: open, then bang
        "#X connect 1 0 2 0;\n"
        "#X connect 2 2 3 0;\n"
        "#X connect 2 1 4 0;\n"
        "#X connect 2 0 8 0;\n"
        "#X connect 4 2 5 0;\n"
        "#X connect 4 1 6 0;\n"
        "#X connect 4 0 5 1;\n"
        "#X connect 5 0 7 0;\n"
        "#X connect 1 0 9 0;\n"
        "#X connect 9 0 17 0;\n"
        "#X connect 17 1 4 0;\n"
        "#X connect 17 0 8 0;\n"
        "#X connect 1 0 10 0;\n"
        "#X connect 10 0 11 0;\n"
        "#X connect 11 2 12 0;\n"
        "#X connect 11 1 13 0;\n"
        "#X connect 11 0 12 1;\n"
        "#X connect 12 0 14 0;\n"
        "#X connect 11 0 15 0;\n"
        "#X connect 15 0 16 0;\n";
    std::string patch_path = e2e::write_text(dir, "stall.pd", patch);
    std::string cmd = "cd '" + dir + "' && timeout 120 env KESTRIN_WAIT_LOG=" + waits + " " STRACE_BINARY
                      " -f --seccomp-bpf -o " + trace +
                      " -e trace=read -e inject=read:delay_enter=3000000:when=12+ -P " + path + " " PD_BINARY
                      " -nogui -noaudio -stderr -noprefs -r 44100 -path '" KESTRIN_EXTERNAL_DIR
                      "' -path '" BLOCK_TIMER_DIR "' -open '" + patch_path + "' 2>&1";
    auto t0 = std::chrono::steady_clock::now();
    std::string console = e2e::console_of(cmd);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    EXPECT_TRUE(e2e::problem_lines(console).empty()) << console;
    EXPECT_LE(wall, 17.0) << "15 s of audio took " << wall << " s";
    std::vector<double> opens = printed(console, "open_ms"), deletes = printed(console, "delete_ms");
    ASSERT_EQ(opens.size(), 2u) << console;
    ASSERT_EQ(deletes.size(), 1u) << console;
    // A wait for a held read would take up to 3 s.
    const double bound_ms = 250.0;
    for (double ms : opens)
        EXPECT_LT(ms, bound_ms) << "open took " << ms << " ms";
    EXPECT_LT(deletes[0], bound_ms) << "delete took " << deletes[0] << " ms";

    std::ifstream bt(blocks);
    long long start, ns, worst = 0;
    int nblocks = 0;
    while (bt >> start >> ns) {
        worst = std::max(worst, ns);
        nblocks++;
    }
    EXPECT_GT(nblocks, 10000);
    EXPECT_LT(worst, (long long)(bound_ms * 1e6)) << "worst block " << worst << " ns";

    // Never a wait; frames held for the disk, and reads held by strace.
    std::ifstream in(waits);
    unsigned long long w = ~0ull, held = 0;
    std::string word1, word2;
    in >> word1 >> w >> word2 >> held;
    EXPECT_EQ(w, 0u);
    // Each of the two opens plays what came before the stall, then holds.
    const unsigned long long frames = 15 * 44100 / 256;
    EXPECT_GT(held, frames / 2);
    EXPECT_LT(held, frames - 2 * 44100 / 256);
    int delayed = e2e::delayed_reads(trace);
    EXPECT_GT(delayed, 2) << "strace delayed no read of the file";
    std::cerr << wall << " s wall, open " << opens[0] << " and " << opens[1] << " ms, delete "
              << deletes[0] << " ms, worst block " << worst / 1000 << " us of " << nblocks << ", held "
              << held << " frames, " << delayed << " reads delayed\n";
}
