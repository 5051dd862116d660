// The real Pd under valgrind memcheck, through a session that creates and
// deletes objects, opens good and bad files, reopens while playing, plays to
// the end, and answers the end-of-file bang. The external must show no error
// and no leak. Leaks inside Pd or the C library alone are not ours and are let
// through; anything with a frame in kestrin~ counts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "pd_run.h"

namespace {

// W 1024, V 4: 511 partials, hop 256, a few of them sounding.
std::string file_1024(int nframes)
{
    std::ostringstream s;
    s << "1024 4\n";
    for (int f = 0; f < nframes; f++) {
        for (int k = 0; k < 511; k++)
            s << (k % 50 == 0 ? 0.1 : 0.0) << ' ';
        for (int k = 0; k < 511; k++)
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
    std::string env;  // in front of valgrind, e.g. a small read-ahead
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
    e2e::write_text(dir, "bad.txt", "1024 0\n");
    e2e::write_text(dir, "big.txt", file_1024(300));
    mkdir((dir + "/sub").c_str(), 0755);
    std::string log = dir + "/memcheck.log";
    c.session.dir = dir;
    c.session.wrapper = c.env + VALGRIND_BINARY " --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect "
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

INSTANTIATE_TEST_SUITE_P(Sessions, Memcheck, ::testing::Values(lifecycle(), dsp_off(), bang_back(), read_ahead(),
                                           small(lifecycle(), "SmallReadAheadLifecycle"),
                                           small(bang_back(), "SmallReadAheadBangFromEndOfFile")),
                         [](const ::testing::TestParamInfo<memcheck_case> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
