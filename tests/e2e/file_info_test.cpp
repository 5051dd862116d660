// kestrin-analyze --info against the object's own playback in the real Pd:
// for each file, the inspector's count of whole frames and its reason for the
// end, and the end-of-file bang after exactly that many frames.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "pd_run.h"

namespace {

// W 128, V 2: 63 partials and a hop of 64, so one frame per Pd block. Only
// the first partial sounds (0.5 at 1000 Hz).
std::string frame(int cut = 126, const std::string &at_cut = "")
{
    std::string t;
    for (int i = 0; i < 126; i++) {
        if (i == cut)
            return t + at_cut;
        t += i == 0 ? "0.5" : i < 63 ? " 0" : i == 63 ? " 1000" : " 0";
    }
    return t + "\n";
}

// The sounding partial's amplitude, or its frequency, replaced.
std::string frame_with(const std::string &amp0, const std::string &freq0)
{
    std::string t = frame();
    size_t f = t.find(" 1000");
    return amp0 + t.substr(3, f - 3) + " " + freq0 + t.substr(f + 5);
}

std::string frames(int n)
{
    std::string t = "128 2\n";
    for (int i = 0; i < n; i++)
        t += frame();
    return t;
}

struct info_case {
    const char *name;
    std::string text;      // the file; none when empty
    int status;            // the inspector's exit status
    int frames;            // whole frames played; -1 when kestrin~ refuses the file
    std::string shows;     // a line the inspector prints
};

std::string inspect(const std::string &path, int &status)
{
    std::string out;
    FILE *p = popen(("'" KESTRIN_ANALYZE "' --info '" + path + "'").c_str(), "r");
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, got);
    int s = pclose(p);
    status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return out;
}

class Inspector : public ::testing::TestWithParam<info_case> {};

TEST_P(Inspector, TellsWhatThePlaybackDoes)
{
    const info_case &c = GetParam();
    std::string dir = e2e::temp_dir();
    if (!c.text.empty())
        e2e::write_text(dir, "a.txt", c.text);
    int status;
    std::string shown = inspect(dir + "/a.txt", status);
    EXPECT_EQ(status, c.status) << shown;
    EXPECT_NE(shown.find(c.shows), std::string::npos) << shown;

    e2e::session s;
    s.dir = dir;
    s.record = 64 * 12;
    s.events = {{0, 0, "open a.txt", {}}, {0, 0, "bang", {}}};
    e2e::result r = e2e::run(s);
    ASSERT_TRUE(r.quit) << r.console;
    if (c.frames < 0) {
        // The object's own line, word for word, as the inspector quotes it.
        std::vector<std::string> lines = e2e::problem_lines(r.console);
        ASSERT_FALSE(lines.empty()) << r.console;
        EXPECT_NE(shown.find("\"" + lines[0] + "\""), std::string::npos) << shown << r.console;
        EXPECT_EQ(r.eof_bangs, 0);
        return;
    }
    ASSERT_NE(shown.find(std::to_string(c.frames) + " whole frame"), std::string::npos) << shown;
    EXPECT_TRUE(e2e::problem_lines(r.console).empty()) << r.console;
    EXPECT_EQ(r.eof_bangs, 1) << r.console;
    // Frame j sounds in block j - 1; from block `frames` on, silence.
    size_t last = 0;
    for (size_t n = 0; n < r.samples.size(); n++)
        if (r.samples[n] != 0)
            last = n + 1;
    EXPECT_EQ((last + 63) / 64, (size_t)c.frames);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Inspector,
    ::testing::Values(
        info_case{"Good", frames(5), 0, 5, "end: the end of the file, after frame 5"},
        info_case{"Silent", frames(5), 0, 5, "98.4 % of the amplitudes are 0; 62 of 63"},
        info_case{"HeaderOnly", "128 2\n", 1, 0, "no whole frame"},
        info_case{"AllFinite", frames(5), 0, 5, "not finite: none of the numbers"},
        info_case{"NotFinite",
                  frames(2) + frame_with("nan", "1000") + frame_with("0.5", "-inf") +
                      frame_with("1e39", "1000") + frame(),
                  0, 6, "not finite: 2 amplitudes (played as 0) and 1 frequency (that partial"},
        info_case{"BadTokenMidFrame", frames(3) + frame(70, " 1000 x 0\n"), 0, 3,
                  "frame 4 holds text that is not a number after 71 of its 126 numbers"},
        info_case{"TextGluedToANumber", frames(2) + frame(10, " 0.5abc 0\n"), 0, 2,
                  "frame 3 holds text that is not a number after 11 of its 126"},
        info_case{"LastFrameCutShort", frames(4) + frame(100), 0, 4,
                  "the file ends inside frame 5 (100 of its 126 numbers)"},
        info_case{"TextAfterTheLastFrame", frames(3) + "the end\n", 0, 3,
                  "text that is not a number where frame 4 would begin"},
        info_case{"NoNewlineAtTheEnd", frames(2) + frame(125, " 0"), 0, 3,
                  "the end of the file, after frame 3"},
        info_case{"HopZero", "128 129\n" + frame(), 1, -1, "the hop W/V would be 0"},
        info_case{"WindowTooLarge", "262144 2\n", 1, -1, "4 to 131072"},
        info_case{"NotAHeader", "hello\n", 1, -1, "two whole numbers"},
        info_case{"Missing", "", 1, -1, "missing, unreadable or a folder"}),
    [](const ::testing::TestParamInfo<info_case> &i) { return std::string(i.param.name); });

}  // namespace
