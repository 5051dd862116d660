// The real Pd under valgrind memcheck, through a session that creates and
// deletes objects, opens good and bad files, reopens while playing, plays to
// the end, and answers the end-of-file bang. The external must show no error
// and no leak. Leaks inside Pd or the C library alone are not ours and are let
// through; anything with a frame in kestrin~ counts.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <fstream>
#include <sstream>

#include "pd_run.h"

namespace {

// W 1024 (or another), V 4: 511 partials, hop 256, a few of them sounding.
std::string file_1024(int nframes, int window = 1024)
{
    std::ostringstream s;
    int n = window / 2 - 1;
    s << window << " 4\n";
    for (int f = 0; f < nframes; f++) {
        for (int k = 0; k < n; k++)
            s << (k % 50 == 0 ? 0.1 : 0.0) << ' ';
        for (int k = 0; k < n; k++)
            s << 100 + 43 * k << ' ';
        s << '\n';
    }
    return s.str();
}

struct memcheck_report {
    std::vector<std::string> ours;    // errors and leaks with a frame in the external
    std::vector<std::string> others;  // errors that are not leaks, anywhere
    int host_leaks = 0;               // leak records inside Pd or libc alone
    bool summary = false;             // valgrind finished its report
};

// Splits valgrind's log into records at its blank "==pid== " lines.
memcheck_report read_memcheck(const std::string &path)
{
    memcheck_report rep;
    std::ifstream in(path);
    std::string line, record;
    auto flush = [&] {
        if (record.empty())
            return;
        bool leak = record.find(" lost in loss record ") != std::string::npos;
        bool error = record.find("Invalid ") != std::string::npos ||
                     record.find("uninitialised") != std::string::npos ||
                     record.find("Mismatched free") != std::string::npos ||
                     record.find("overlap") != std::string::npos ||
                     record.find("Syscall param") != std::string::npos;
        if ((leak || error) && record.find("kestrin") != std::string::npos)
            rep.ours.push_back(record);
        else if (error)
            rep.others.push_back(record);
        else if (leak && record.find("definitely") != std::string::npos)
            rep.host_leaks++;
        record.clear();
    };
    while (std::getline(in, line)) {
        size_t end = line.find("== ");
        std::string body = line.rfind("==", 0) == 0 && end != std::string::npos
                               ? line.substr(end + 3)
                               : line;
        if (body.find("ERROR SUMMARY") != std::string::npos)
            rep.summary = true;
        if (body.empty() || body.find_first_not_of(' ') == std::string::npos)
            flush();
        else
            record += body + "\n";
    }
    flush();
    return rep;
}

struct memcheck_case {
    const char *name;
    e2e::session session;
    int eof_bangs;
    std::vector<std::string> lines;
    std::string env;  // in front of valgrind, e.g. "env NAME=VALUE "
    bool stall = false;  // every read of big.txt after a thread's first two held 1 s
};

void PrintTo(const memcheck_case &c, std::ostream *os) { *os << c.name; }

memcheck_case lifecycle()
{
    memcheck_case c{"Lifecycle", {}, 2,
                    {"kestrin~ error: cannot open file", "kestrin~ error: cannot open file",
                     "kestrin~ error: invalid analysis file", "kestrin~ error: cannot open file",
                     "kestrin~ error: open a file first"}};
    e2e::session &s = c.session;
    s.holder = "kbox";
    s.record = 28 * 64;
    s.eof_reply = "open b.txt , bang";  // a new file from the end-of-file bang
    // A frame lasts four blocks; a.txt has three frames, b.txt two.
    s.events = {
        {0, 0, "open nothere.txt"}, {0, 0, "open sub"}, {0, 0, "open bad.txt"},
        {0, 0, "open"}, {0, 0, "bang"}, {0, 0, "open a.txt"}, {0, 0, "bang"},
        {2, 0, "open b.txt"},  // a new file while playing; it plays from block 3 and ends at 11
        {3, 0, "bang"},
        // A second object made by the patch, playing on its own.
        {5, 0, "; pd-kbox obj 10 300 r k2"}, {5, 0, "; pd-kbox obj 10 330 kestrin~"},
        {5, 0, "; pd-kbox connect 6 0 7 0"}, {5, 0, "; k2 open a.txt"}, {5, 0, "; k2 bang"},
        {6, 2, "1e30"}, {8, 2, "0.5"}, {9, 1, "-1"},
        // Frozen over the frame from block 16, so the second play of b.txt ends at 24.
        {13, 1, "0"}, {19, 1, "1"},
        // Both deleted while they play; then one made and left for Pd to free.
        {26, 0, "; pd-kbox clear"}, {27, 0, "; pd-kbox obj 10 10 kestrin~"},
    };
    return c;
}

memcheck_case dsp_off()
{
    memcheck_case c{"DspOffFromEndOfFile", {}, 1, {}};
    c.session.record = 16 * 64;
    c.session.eof_dsp_off = true;
    c.session.events = {{0, 0, "open a.txt"}, {0, 0, "bang"}, {1, 0, "open a.txt"}, {1, 0, "bang"}};
    return c;
}

memcheck_case bang_back()
{
    memcheck_case c{"BangFromEndOfFile", {}, 2, {}};
    c.session.record = 20 * 64;
    c.session.bang_back = true;
    c.session.events = {{0, 0, "open b.txt"}, {0, 0, "bang"}};
    return c;
}

// Dozens of objects made, played, reopened on larger files, sped up and
// deleted while they play, with the worker pool forced on: the workers hold
// groups of objects that go away.
memcheck_case pool_stress()
{
    memcheck_case c{"ManyObjectsWithThePool", {}, 0, {}, "env KESTRIN_THREADS=8 "};
    e2e::session &s = c.session;
    s.holder = "kbox";
    s.record = 14 * 64;
    s.events = {{0, 0, "open a.txt"}, {0, 0, "bang"}};
    // Made after the holder's six objects: a receiver and a kestrin~ each.
    auto make = [&](int block, int first, int count, int base) {
        for (int i = 0; i < count; i++) {
            std::string r = "k" + std::to_string(first + i);
            s.events.push_back({block, 0, "; pd-kbox obj 10 300 r " + r});
            s.events.push_back({block, 0, "; pd-kbox obj 10 330 kestrin~"});
            s.events.push_back({block, 0, "; pd-kbox connect " + std::to_string(base + 2 * i) + " 0 " +
                                              std::to_string(base + 2 * i + 1) + " 0"});
            s.events.push_back({block, 0, "; " + r + " open " + (i % 3 ? "a.txt" : "b.txt")});
            s.events.push_back({block, 0, "; " + r + " bang"});
        }
    };
    make(0, 0, 24, 6);
    for (int i = 0; i < 24; i += 2) {
        std::string r = "; k" + std::to_string(i);
        s.events.push_back({3, 0, r + " open c.txt"});  // larger: new arrays while workers render
        s.events.push_back({3, 0, r + " bang"});
        s.events.push_back({4, 0, r + " ft2 " + (i % 4 ? "0.37" : "0")});
    }
    s.events.push_back({6, 0, "; pd-kbox clear"});  // all deleted mid-frame
    make(7, 100, 24, 0);
    s.events.push_back({11, 0, "; pd-kbox clear"});
    make(12, 200, 6, 0);  // left for Pd to free
    return c;
}

// A file past the kept head, so that the read-ahead's thread reads it: opened,
// banged while playing, reopened, and deleted with its thread mid-file.
memcheck_case read_ahead()
{
    memcheck_case c{"ReadAheadLifecycle", {}, 0, {}};
    e2e::session &s = c.session;
    s.holder = "kbox";
    s.record = 40 * 64;
    s.events = {{0, 0, "open big.txt"}, {0, 0, "bang"}, {6, 0, "bang"}, {10, 0, "open big.txt"},
                {11, 0, "bang"}, {20, 0, "; pd-kbox clear"}, {21, 0, "; pd-kbox obj 10 10 kestrin~"},
                {21, 0, "; pd-kbox obj 10 40 r k3"}, {21, 0, "; pd-kbox connect 1 0 0 0"},
                {21, 0, "; k3 open big.txt , bang"}, {30, 0, "; k3 bang"}, {36, 0, "; pd-kbox clear"}};
    return c;
}

// At wall-clock pace, with the disk stuck: big.txt opened, banged, reopened
// and deleted while its reads are held, and Pd quits with a read still held,
// so that the last thread lets go only when the process ends.
[[maybe_unused]] memcheck_case stalled()
{
    memcheck_case c{"StalledDisk", {}, 0, {}};
    c.stall = true;
    e2e::session &s = c.session;
    s.realtime = true;
    s.holder = "kbox";
    s.record = 400 * 64;
    s.events = {{0, 0, "open big.txt"}, {0, 0, "bang"}, {100, 0, "open big.txt"}, {100, 0, "bang"},
                {200, 0, "; pd-kbox clear"}, {201, 0, "; pd-kbox obj 10 10 kestrin~"},
                {201, 0, "; pd-kbox obj 10 40 r k3"}, {201, 0, "; pd-kbox connect 1 0 0 0"},
                {201, 0, "; k3 open big.txt , bang"}};
    return c;
}

// The sessions again with a read-ahead so small that every file goes through its thread.
memcheck_case small(memcheck_case c, const char *name)
{
    c.name = name;
    c.env = "env KESTRIN_READ_AHEAD=7,4099,1031 ";
    return c;
}

class Memcheck : public ::testing::TestWithParam<memcheck_case> {};

TEST_P(Memcheck, ExternalHasNoErrorsAndNoLeaks)
{
    memcheck_case c = GetParam();
    std::string dir = e2e::temp_dir();
    e2e::write_text(dir, "a.txt", file_1024(3));
    e2e::write_text(dir, "b.txt", file_1024(2));
    e2e::write_text(dir, "c.txt", file_1024(6, 4096));
    e2e::write_text(dir, "bad.txt", "1024 0\n");
    e2e::write_text(dir, "big.txt", file_1024(300));
    mkdir((dir + "/sub").c_str(), 0755);
    std::string log = dir + "/memcheck.log";
    c.session.dir = dir;
    std::string stall;
#ifdef STRACE_BINARY
    if (c.stall)
        stall = STRACE_BINARY " -f --seccomp-bpf -o /dev/null -e trace=read "
                "-e inject=read:delay_enter=1000000:when=3+ -P " + dir + "/big.txt ";
#endif
    c.session.wrapper = c.env + stall + VALGRIND_BINARY " --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect "
                        "--track-origins=yes --num-callers=30 --log-file=" + log;
    e2e::result r = e2e::run(c.session);

    memcheck_report rep = read_memcheck(log);
    for (const std::string &e : rep.ours)
        ADD_FAILURE() << "in kestrin~:\n" << e;
    for (const std::string &e : rep.others)
        ADD_FAILURE() << "memory error:\n" << e;
    if (rep.host_leaks)
        std::cerr << rep.host_leaks << " leak records inside Pd or libc, not the external\n";
    ASSERT_TRUE(rep.summary) << "no memcheck report in " << log;
    ASSERT_TRUE(r.quit) << r.console;
    EXPECT_EQ(r.eof_bangs, c.eof_bangs) << r.console;
    EXPECT_EQ(e2e::problem_lines(r.console), c.lines) << r.console;
}

#ifdef KESTRIN_MEMCHECK_STALL
INSTANTIATE_TEST_SUITE_P(Slow, Memcheck, ::testing::Values(stalled()),
                         [](const ::testing::TestParamInfo<memcheck_case> &i) {
                             return std::string(i.param.name);
                         });
#else
INSTANTIATE_TEST_SUITE_P(Sessions, Memcheck, ::testing::Values(lifecycle(), dsp_off(), bang_back(), pool_stress(),
                                           read_ahead(), small(lifecycle(), "SmallReadAheadLifecycle"),
                                           small(bang_back(), "SmallReadAheadBangFromEndOfFile")),
                         [](const ::testing::TestParamInfo<memcheck_case> &i) {
                             return std::string(i.param.name);
                         });
#endif

// [kestrin-analyze] deleted with its patch mid-write: one in a subpatch that
// is cleared, one in a patch of its own that is closed, each once its thread
// has started (its first progress, 0). The thread is stopped and joined, the
// temporary files go, and memcheck finds nothing in the external.
TEST(MemcheckAnalyze, DeletedMidWriteLeavesNoThreadAndNoFile)
{
    std::string dir = e2e::temp_dir();
    const std::string writer = "#X obj 10 40 kestrin-analyze;\n#X obj 10 70 s PROG;\n"
                               "#X msg 10 10 write out.txt snd;\n#X obj 150 10 r GO;\n"
                               "#X connect 0 1 1 0;\n#X connect 3 0 2 0;\n#X connect 2 0 0 0;\n";
    auto with = [](std::string text, const std::string &prog, const std::string &go) {
        text.replace(text.find("PROG"), 4, prog);
        text.replace(text.find("GO"), 2, go);
        return text;
    };
    e2e::write_text(dir, "other.pd", "#N canvas 0 0 300 200 12;\n" + with(writer, "prog2", "go2"));
    // One after the other: the box's write starts, the box is cleared, the
    // other patch's write starts, that patch is closed, and Pd quits.
    std::string patch =
        "#N canvas 0 0 600 400 12;\n"
        "#X obj 10 10 loadbang;\n"                                              // 0
        "#X msg 10 40 \\; pd open other.pd " + dir + " \\; go1 bang;\n"     // 1
        "#X obj 300 10 table snd 441000;\n"                                     // 2
        "#N canvas 0 0 300 200 box 0;\n" + with(writer, "prog1", "go1") +
        "#X restore 300 40 pd box;\n"                                           // 3
        "#X obj 10 110 r prog1;\n#X obj 10 140 sel 0;\n#X obj 10 170 delay 1;\n"  // 4 5 6
        "#X msg 10 200 \\; pd-box clear \\; go2 bang;\n"                    // 7
        "#X obj 200 110 r prog2;\n#X obj 200 140 sel 0;\n#X obj 200 170 delay 1;\n"  // 8 9 10
        "#X msg 200 200 \\; pd-other.pd menuclose 1;\n"                       // 11
        "#X obj 10 240 delay 200;\n#X obj 10 270 t b b;\n#X msg 10 300 \\; pd quit;\n"  // 12 13 14
        "#X obj 100 140 print started;\n#X obj 100 300 print done;\n"          // 15 16
        "#X connect 0 0 1 0;\n#X connect 4 0 5 0;\n#X connect 5 0 6 0;\n#X connect 6 0 7 0;\n"
        "#X connect 8 0 9 0;\n#X connect 9 0 10 0;\n#X connect 10 0 11 0;\n#X connect 10 0 12 0;\n"
        "#X connect 12 0 13 0;\n#X connect 13 0 14 0;\n#X connect 13 1 16 0;\n"
        "#X connect 5 0 15 0;\n#X connect 9 0 15 0;\n";
    std::string log = dir + "/memcheck.log";
    std::string console = e2e::run_patch(
        dir, patch, VALGRIND_BINARY " --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect "
                    "--num-callers=30 --log-file=" + log);
    memcheck_report rep = read_memcheck(log);
    for (const std::string &e : rep.ours)
        ADD_FAILURE() << "in the externals:\n" << e;
    for (const std::string &e : rep.others)
        ADD_FAILURE() << "memory error:\n" << e;
    ASSERT_TRUE(rep.summary) << "no memcheck report in " << log << "\n" << console;
    EXPECT_EQ(console.find("kestrin-analyze"), std::string::npos) << console;
    // Both writes had started, and Pd went on to the end of the patch.
    EXPECT_EQ(console, "started: bang\nstarted: bang\ndone: bang\n");
    DIR *d = opendir(dir.c_str());
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"memcheck.log", "other.pd", "run.pd"}));
}

}  // namespace
