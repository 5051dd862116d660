// [kestrin-analyze] in the real Pd: [soundfiler] reads a WAV into an array,
// the object writes the analysis file, and it is the command's, byte for byte;
// every failure is one console line and leaves no file behind.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "../tools/sound_files.h"
#include "pd_run.h"

namespace {

const double two_pi = 6.283185307179586;

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<float> tone(int frames, double freq)
{
    std::vector<float> x(frames);
    for (int n = 0; n < frames; n++)
        x[n] = (float)(0.5 * sin(two_pi * freq * n / 44100) + 0.1 * sin(two_pi * 3.1 * freq * n / 44100));
    return x;
}

// Reads in.wav into the array snd, then sends the object `messages`; quits
// when the file is written, or, for a patch where nothing is to be written,
// after a moment of Pd's time (which -batch runs through at once), or, when
// the refusal comes from the analysis thread, after wait_ms of real time.
std::string analysis_patch(const std::string &messages, const std::string &args = "",
                           bool writes = true, int wait_ms = 0)
{
    const std::string array = "snd";
    std::ostringstream p;
    p << "#N canvas 0 0 600 400 12;\n"
         "#X obj 10 10 loadbang;\n"                              // 0
         "#X obj 10 40 t b b b;\n"                               // 1
         "#X msg 10 70 read -resize in.wav " << array << ";\n"   // 2
         "#X obj 10 100 soundfiler;\n"                           // 3
         "#X obj 300 10 table snd;\n"                            // 4
         "#X msg 100 130 " << messages << ";\n"                  // 5
         "#X obj 100 160 kestrin-analyze " << args << ";\n"      // 6
         "#X obj 100 190 print written;\n"                       // 7
         "#X msg 100 250 \\; pd quit;\n"                         // 8
         "#X obj 300 190 delay 50;\n"                            // 9
         "#X connect 0 0 1 0;\n#X connect 1 2 2 0;\n#X connect 2 0 3 0;\n"
         "#X connect 1 1 5 0;\n#X connect 5 0 6 0;\n#X connect 6 0 7 0;\n"
         "#X connect 6 0 8 0;\n#X connect 9 0 8 0;\n";
    if (!writes && wait_ms == 0)
        p << "#X connect 1 0 9 0;\n";
    if (wait_ms > 0)
        p << "#X obj 300 220 metro 1;\n#X obj 300 250 realtime;\n#X obj 300 280 moses " << wait_ms
          << ";\n#X connect 1 0 11 0;\n#X connect 1 0 10 0;\n#X connect 10 0 11 1;\n"
             "#X connect 11 0 12 0;\n#X connect 12 1 8 0;\n";
    return p.str();
}

int analyze(const std::string &dir, const std::string &args)
{
    std::string cmd = "cd '" + dir + "' && '" KESTRIN_ANALYZE "' " + args + " 2>/dev/null";
    return system(cmd.c_str());
}

struct same_case {
    const char *name;
    std::string messages, args;  // to the object, and its creation arguments
    std::string options;         // the command's for the same settings
};

void PrintTo(const same_case &c, std::ostream *os) { *os << c.name; }

class SameAsTheCommand : public ::testing::TestWithParam<same_case> {};

TEST_P(SameAsTheCommand, ByteForByte)
{
    const same_case &c = GetParam();
    std::string dir = e2e::temp_dir();
    ASSERT_TRUE(sounds::write(dir + "/in.wav", tone(30000, 440), 44100));
    std::string console = e2e::run_patch(dir, analysis_patch(c.messages + "write out.txt snd", c.args));
    EXPECT_NE(console.find("written: symbol " + dir + "/out.txt\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("kestrin-analyze"), std::string::npos) << console;
    ASSERT_EQ(analyze(dir, c.options + " in.wav cmd.txt"), 0);
    std::string obj = slurp(dir + "/out.txt");
    EXPECT_GT(obj.size(), 1000u);
    EXPECT_TRUE(obj == slurp(dir + "/cmd.txt"));
    EXPECT_EQ(e2e::files_in(dir), (std::vector<std::string>{"cmd.txt", "in.wav", "out.txt", "run.pd"}));
}

INSTANTIATE_TEST_SUITE_P(
    AnalyzeObject, SameAsTheCommand,
    ::testing::Values(same_case{"Defaults", "", "", ""},
                      same_case{"Messages", "window 1001 \\, overlap 4 \\, floor none \\, ", "",
                                "--window 1001 --overlap 4 --floor none"},
                      same_case{"CreationArguments", "", "4093 2 -60",
                                "--window 4093 --overlap 2 --floor -60"},
                      same_case{"MessagesOverArguments", "window 512 \\, floor -70 \\, ", "4096 4",
                                "--window 512 --overlap 4 --floor -70"}),
    [](const ::testing::TestParamInfo<same_case> &i) { return std::string(i.param.name); });

// A relative name is relative to the patch's folder, not Pd's: the path sent
// out is the full one.
TEST(AnalyzeObject, RelativeToThePatch)
{
    std::string dir = e2e::temp_dir(), elsewhere = e2e::temp_dir();
    ASSERT_TRUE(sounds::write(dir + "/in.wav", tone(8192, 440), 44100));
    ASSERT_EQ(system(("mkdir '" + dir + "/sub'").c_str()), 0);
    std::string console =
        e2e::run_patch(dir, analysis_patch("write sub/../out.txt snd"), "", false, elsewhere);
    EXPECT_NE(console.find("written: symbol " + dir + "/sub/../out.txt\n"), std::string::npos)
        << console;
    EXPECT_GT(slurp(dir + "/out.txt").size(), 1000u);
    EXPECT_TRUE(e2e::files_in(elsewhere).empty());
}

// The frequency of a steady tone over x[from, to): from its first and last
// rising zero crossings, placed between samples.
double crossing_frequency(const std::vector<float> &x, size_t from, size_t to)
{
    double first = -1, last = -1;
    int cycles = -1;
    for (size_t n = from; n + 1 < to; n++)
        if (x[n] < 0 && x[n + 1] >= 0) {
            double at = n + x[n] / (x[n] - x[n + 1]);
            if (first < 0)
                first = at;
            last = at;
            cycles++;
        }
    return cycles > 0 ? cycles * 44100.0 / (last - first) : 0;
}

// A sine made into a file by the object in Pd comes back out of kestrin~ at
// its own frequency and level.
TEST(AnalyzeObject, SineRoundTrip)
{
    for (double freq : {440.0, 1234.5}) {
        std::string dir = e2e::temp_dir();
        std::vector<float> x(44100);
        for (size_t n = 0; n < x.size(); n++)
            x[n] = (float)(0.5 * sin(two_pi * freq * n / 44100));
        ASSERT_TRUE(sounds::write(dir + "/in.wav", x, 44100));
        std::string console = e2e::run_patch(dir, analysis_patch("write in.txt snd"));
        ASSERT_NE(console.find("written: symbol"), std::string::npos) << console;
        e2e::session s;
        s.dir = dir;
        s.record = (int)x.size();
        s.events = {{0, 0, "open in.txt", {}}, {0, 0, "bang", {}}};
        e2e::result r = e2e::run(s);
        ASSERT_EQ(r.samples.size(), x.size()) << r.console;
        EXPECT_NEAR(crossing_frequency(r.samples, 11025, 33075), freq, 0.5);
        double peak = 0;
        for (size_t n = 11025; n < 33075; n++)
            peak = std::max(peak, (double)fabsf(r.samples[n]));
        EXPECT_NEAR(20 * log10(peak / 0.5), 0.0, 0.5);
    }
}

struct failure_case {
    const char *name;
    std::string messages;
    std::string line;  // the one console line
    int samples = 4410;
    int nan_at = -1;   // a sample made NaN
};

void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class Failure : public ::testing::TestWithParam<failure_case> {};

TEST_P(Failure, OneLineNoFile)
{
    const failure_case &c = GetParam();
    std::string dir = e2e::temp_dir();
    std::vector<float> sound = tone(c.samples, 440);
    if (c.nan_at >= 0)
        sound[c.nan_at] = NAN;
    ASSERT_TRUE(sounds::write(dir + "/in.wav", sound, 44100));
    // A NaN is found by the analysis thread, which runs at a lower priority:
    // on a loaded machine it may not finish in a second or two.
    std::string console =
        e2e::run_patch(dir, analysis_patch(c.messages, "", false, c.nan_at >= 0 ? 8000 : 0));
    std::vector<std::string> lines;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);)
        if (line.find("kestrin-analyze") != std::string::npos || line.find("error") != std::string::npos)
            lines.push_back(line);
    std::string line = c.line;
    if (line.find("DIR") != std::string::npos)
        line.replace(line.find("DIR"), 3, dir);
    EXPECT_EQ(lines, std::vector<std::string>{line}) << console;
    EXPECT_EQ(e2e::files_in(dir), (std::vector<std::string>{"in.wav", "run.pd"}));
}

INSTANTIATE_TEST_SUITE_P(
    AnalyzeObject, Failure,
    ::testing::Values(
        failure_case{"NoSuchArray", "write out.txt nothere", "kestrin-analyze: nothere: no such array"},
        failure_case{"ShorterThanOneWindow", "write out.txt snd",
                     "kestrin-analyze: snd: the sound is 1000 samples long, shorter than one window "
                     "of 2048: window 1000 or less fits", 1000},
        failure_case{"ShorterThanAnyWindow", "write out.txt snd",
                     "kestrin-analyze: snd: the sound is 3 samples long, shorter than one window of "
                     "2048: no window fits (the smallest is 4)", 3},
        // The window centred on sample 2048 is the first to reach sample 3000.
        failure_case{"NotFinite", "write out.txt snd",
                     "kestrin-analyze: snd holds a sample that is NaN or infinite, in the window "
                     "centred at 0.046 s: no analysis written", 4410, 3000},
        failure_case{"CannotWrite", "write nowhere/out.txt snd",
                     "kestrin-analyze: DIR/nowhere/out.txt: cannot write here: No such file or directory"},
        failure_case{"HopBelowOne", "window 8 \\, overlap 9 \\, write out.txt snd",
                     "kestrin-analyze: out.txt: overlap 9 exceeds window 8: the hop W/V must be at least 1"},
        failure_case{"NoArrayGiven", "write out.txt",
                     "kestrin-analyze: write needs a FILE and an ARRAY: write voice.txt voice"},
        failure_case{"WindowTooSmall", "window 3",
                     "kestrin-analyze: window must be a whole number from 4 to 131072, not 3"},
        failure_case{"WindowNotWhole", "window 1000.5",
                     "kestrin-analyze: window must be a whole number from 4 to 131072, not 1000.5"},
        failure_case{"FloorAboveFullScale", "floor 6",
                     "kestrin-analyze: floor must be a level in dB at most 0, e.g. -90, or none"}),
    [](const ::testing::TestParamInfo<failure_case> &i) { return std::string(i.param.name); });

// A second write while one runs is refused with a line of its own; the first
// goes on and is written whole.
TEST(AnalyzeObject, OneWriteAtATime)
{
    std::string dir = e2e::temp_dir();
    ASSERT_TRUE(sounds::write(dir + "/in.wav", tone(44100, 440), 44100));
    std::string console = e2e::run_patch(dir, analysis_patch("write first.txt snd \\, write second.txt snd"));
    EXPECT_NE(console.find("kestrin-analyze: second.txt: a write is already running, to " + dir +
                           "/first.txt\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("written: symbol " + dir + "/first.txt\n"), std::string::npos) << console;
    EXPECT_EQ(e2e::files_in(dir), (std::vector<std::string>{"first.txt", "in.wav", "run.pd"}));
}

}  // namespace
