// kestrin-analyze as a command: what it writes, and how it refuses bad input.
#include <gtest/gtest.h>
#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "../e2e/pd_run.h"
#include "sound_files.h"

namespace {

// Runs the built analyzer through the shell in a fresh temporary folder and judges it only from
// outside: exit status, stdout, stderr and the files left behind. Each test first writes its input
// sounds with sounds::write, then calls analyze(), which returns the status and both output
// streams. Results on disk are compared as raw bytes through slurp() or split into numbers by
// read_analysis(). No state passes from one test to another, but within a test the order counts:
// folder listings are taken after the inputs are written, and later runs often write over the
// output of earlier ones.
const double two_pi = 6.283185307179586;

// What one run left behind: the exit code, or -1 if the command did not exit normally, and the
// complete text of both streams.
struct outcome {
    int status;
    std::string out, err;
};

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, the same as an empty file, so two equal results mean something only once the runs
// that wrote them are known to have succeeded.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Removed when the test program ends.
std::string make_dir()
{
    return e2e::temp_dir();
}

// The tool runs with dir as its working directory, so args name files relative to it and messages
// show those names just as given. The shell splits args at spaces, which lets one string hold
// options and file names together.
outcome analyze(const std::string &dir, const std::string &args)
{
    std::string cmd = "cd '" + dir + "' && '" KESTRIN_ANALYZE "' " + args + " >.stdout 2>.stderr";
    int status = system(cmd.c_str());
    // -1 lies outside the range of exit codes, so it cannot be mistaken for one the tool returned.
    outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir + "/.stdout"),
              slurp(dir + "/.stderr")};
    // The two capture files sit in the tested folder and must be gone before returning, or the
    // listings compared before and after a run would differ.
    remove((dir + "/.stdout").c_str());
    remove((dir + "/.stderr").c_str());
    return o;
}

// One channel, starting at phase 0. The length is in samples: 4410 at 44100 Hz is a tenth of a
// second.
std::vector<float> sine(int frames, double freq, double amp, int sr = 44100)
{
    std::vector<float> x(frames);
    for (int n = 0; n < frames; n++)
        x[n] = (float)(amp * sin(two_pi * freq * n / sr));
    return x;
}

// The numbers stay in one flat list, and tokens[i] and values[i] are the same number. With n =
// window / 2 - 1, a frame takes 2n entries, n amplitudes and then n frequencies; for window 1024
// that is 511 and 511, so frame f starts at 1022 * f.
struct analysis {
    int window = 0, overlap = 0;
    std::vector<std::string> tokens;  // every number after the header, as written
    std::vector<float> values;
};

// Numbers are kept as text as well because some tests check the spelling, such as the count of
// digits or "0" against "-0". An empty or missing file gives window 0, overlap 0 and no numbers.
analysis read_analysis(const std::string &path)
{
    analysis a;
    std::istringstream in(slurp(path));
    in >> a.window >> a.overlap;
    std::string t;
    while (in >> t) {
        a.tokens.push_back(t);
        // strtof also accepts "nan" and "inf", where extracting a float from the stream would
        // stop, so such a token gets as far as the isfinite check.
        a.values.push_back(strtof(t.c_str(), nullptr));
    }
    return a;
}

// The name becomes the last part of the test's name, so it must be unique within the suite and
// hold only letters, digits and underscores.
struct bad_case {
    const char *name;
    std::string args;
};

class BadInput : public ::testing::TestWithParam<bad_case> {};

// One line on stderr, a failing exit, and the folder as it was: no output,
// no temporary file.
TEST_P(BadInput, OneLineNonZeroExitNoOutput)
{
    std::string dir = make_dir();
    ASSERT_TRUE(sounds::write(dir + "/tone.wav", sine(4410, 440, 0.5), 44100));
    // Samples are interleaved, so 2 * 4410 values make 4410 stereo frames.
    std::vector<float> stereo(2 * 4410, 0.1f);
    ASSERT_TRUE(sounds::write(dir + "/stereo.wav", stereo, 44100, 2));
    ASSERT_TRUE(sounds::write(dir + "/empty.wav", {}, 44100));
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool can read it.
    std::ofstream(dir + "/text.wav") << "this is not a sound\n";
    // Sounds holding samples that are not finite, at the start, in the
    // middle and at the end.
    const float bad[] = {NAN, INFINITY, -INFINITY};
    // 4409 is the last index of a 4410-sample sound, so the third file is bad only in its very
    // last sample.
    const int at[] = {0, 2205, 4409};
    for (int i = 0; i < 3; i++) {
        std::vector<float> x = sine(4410, 440, 0.5);
        x[at[i]] = bad[i];
        ASSERT_TRUE(sounds::write(dir + "/bad" + std::to_string(i) + ".wav", x, 44100));
    }
    // Taken once all the inputs exist, so any difference later comes from the run.
    auto before = e2e::files_in(dir);

    outcome o = analyze(dir, GetParam().args);
    EXPECT_NE(o.status, 0);
    EXPECT_EQ(o.out, "");
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(o.err.rfind("kestrin-analyze: ", 0), 0u) << o.err;
    // Counting the newlines also requires the message to end its line: text without a final
    // newline would count 0.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(e2e::files_in(dir), before);
}

// Several cases sit right next to a limit: window 3 is one below the smallest, 4, and 131073 one
// above the largest, 131072, both of which FileShape expects to work. Window 8 with overlap 9
// gives a hop of 8 / 9, less than one sample. Channel 3 is one more than stereo.wav has.
INSTANTIATE_TEST_SUITE_P(
    Analyze, BadInput,
    ::testing::Values(bad_case{"MissingFile", "missing.wav out.txt"},
                      bad_case{"Folder", ". out.txt"},
                      bad_case{"NotASound", "text.wav out.txt"},
                      bad_case{"EmptySound", "empty.wav out.txt"},
                      bad_case{"WindowTooSmall", "--window 3 tone.wav out.txt"},
                      bad_case{"WindowTooLarge", "--window 131073 tone.wav out.txt"},
                      bad_case{"WindowNotWhole", "--window 1000.5 tone.wav out.txt"},
                      bad_case{"WindowNotANumber", "--window many tone.wav out.txt"},
                      bad_case{"OverlapZero", "--overlap 0 tone.wav out.txt"},
                      bad_case{"OverlapNegative", "--overlap -2 tone.wav out.txt"},
                      bad_case{"HopBelowOne", "--window 8 --overlap 9 tone.wav out.txt"},
                      bad_case{"FloorNotANumber", "--floor loud tone.wav out.txt"},
                      bad_case{"FloorAboveFullScale", "--floor 10 tone.wav out.txt"},
                      bad_case{"RateTooLow", "--rate 100 tone.wav out.txt"},
                      bad_case{"RateNotWhole", "--rate 44100.5 tone.wav out.txt"},
                      bad_case{"InfoWithMore", "--info tone.wav out.txt"},
                      bad_case{"NoSuchChannel", "--channel 3 stereo.wav out.txt"},
                      bad_case{"UnknownOption", "--speed 2 tone.wav out.txt"},
                      bad_case{"NoOutput", "tone.wav"},
                      bad_case{"OutputFolderMissing", "tone.wav nowhere/out.txt"},
                      bad_case{"NanAtTheStart", "bad0.wav out.txt"},
                      bad_case{"InfinityMidSound", "bad1.wav out.txt"},
                      bad_case{"MinusInfinityAtTheEnd", "--window 64 --overlap 2 bad2.wav out.txt"},
                      bad_case{"NanResampled", "--rate 48000 bad0.wav out.txt"}),
    [](const ::testing::TestParamInfo<bad_case> &i) { return std::string(i.param.name); });

TEST(Analyze, FailureLeavesAnExistingOutputAlone)
{
    std::string dir = make_dir();
    std::ofstream(dir + "/out.txt") << "8 2\n";
    // The output must not be emptied or removed before the input has proved readable, or the old
    // contents would be lost here.
    EXPECT_NE(analyze(dir, "missing.wav out.txt").status, 0);
    EXPECT_EQ(slurp(dir + "/out.txt"), "8 2\n");
}

// A line that ends in a newline pins the whole message, because the test allows just one newline;
// without it, only the beginning is fixed and the rest may change.
struct refusal_case {
    const char *name;
    std::string args;
    std::string line;  // the start of its one line on stderr
};

class Refusal : public ::testing::TestWithParam<refusal_case> {};

// Nothing the user gave is destroyed: each refusal is one line and a failing
// exit, every file byte for byte as it was, and no file added.
TEST_P(Refusal, LeavesEveryFileAsItWas)
{
    const refusal_case &c = GetParam();
    std::string dir = make_dir();
    ASSERT_TRUE(sounds::write(dir + "/tone.wav", sine(4410, 440, 0.5), 44100));
    ASSERT_TRUE(sounds::write(dir + "/other.wav", sine(4410, 880, 0.5), 44100));
    // Three samples are fewer than the smallest window of 4, so no --window value could help.
    ASSERT_TRUE(sounds::write(dir + "/tiny.wav", sine(3, 880, 0.5), 44100));
    // A hard link and a symbolic link give the input's data a second name, so comparing the path
    // text alone would not recognise the input.
    ASSERT_EQ(link((dir + "/tone.wav").c_str(), (dir + "/hard.wav").c_str()), 0);
    ASSERT_EQ(symlink("tone.wav", (dir + "/soft.wav").c_str()), 0);
    // The folder must exist for sub/../tone.wav to resolve, and it also serves as the output that
    // --force may not replace.
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0777), 0);
    std::ofstream(dir + "/notes.txt") << "not an analysis\n";
    auto before = e2e::files_in(dir);
    std::string tone = slurp(dir + "/tone.wav"), other = slurp(dir + "/other.wav");

    outcome o = analyze(dir, c.args);
    EXPECT_NE(o.status, 0);
    EXPECT_EQ(o.err.rfind("kestrin-analyze: " + c.line, 0), 0u) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    // The listing holds names only, so the contents are compared separately below.
    EXPECT_EQ(e2e::files_in(dir), before);
    EXPECT_EQ(slurp(dir + "/tone.wav"), tone);
    EXPECT_EQ(slurp(dir + "/other.wav"), other);
    EXPECT_EQ(slurp(dir + "/notes.txt"), "not an analysis\n");
}

// The length cases show where the window in the message comes from: 8192 was asked for, while 2048
// is the default, as tiny.wav is given without --window.
INSTANTIATE_TEST_SUITE_P(
    Analyze, Refusal,
    ::testing::Values(
        refusal_case{"SameFile", "tone.wav ./tone.wav", "./tone.wav: is the input tone.wav itself"},
        refusal_case{"SameThroughAFolder", "tone.wav sub/../tone.wav", "sub/../tone.wav: is the input"},
        refusal_case{"HardLink", "tone.wav hard.wav", "hard.wav: is the input tone.wav itself"},
        refusal_case{"SymbolicLink", "tone.wav soft.wav", "soft.wav: is the input tone.wav itself"},
        refusal_case{"LinkAsInput", "soft.wav tone.wav", "tone.wav: is the input soft.wav itself"},
        refusal_case{"SameEvenForced", "--force tone.wav tone.wav", "tone.wav: is the input"},
        refusal_case{"AnotherSound", "tone.wav other.wav",
                     "other.wav: exists and is not an analysis file: not replaced (--force replaces it)"},
        refusal_case{"AText", "tone.wav notes.txt", "notes.txt: exists and is not an analysis file"},
        refusal_case{"ForcedOverAFolder", "--force tone.wav sub", "sub: is a folder"},
        refusal_case{"ShorterThanOneWindow", "--window 8192 tone.wav out.txt",
                     "tone.wav: the sound is 4410 samples long, shorter than one window of 8192: "
                     "--window 4410 or less fits\n"},
        refusal_case{"ShorterThanAnyWindow", "tiny.wav out.txt",
                     "tiny.wav: the sound is 3 samples long, shorter than one window of 2048: "
                     "no window fits (the smallest is 4)\n"}),
    [](const ::testing::TestParamInfo<refusal_case> &i) { return std::string(i.param.name); });

// --force replaces a file that is not an analysis file; an analysis file is
// replaced without it.
TEST(Analyze, ForceReplacesAnotherFile)
{
    std::string dir = make_dir();
    ASSERT_TRUE(sounds::write(dir + "/tone.wav", sine(4410, 440, 0.5), 44100));
    std::ofstream(dir + "/notes.txt") << "not an analysis\n";
    // A reference made with the same options, so the forced output must match it byte for byte.
    ASSERT_EQ(analyze(dir, "tone.wav out.txt").status, 0);
    outcome o = analyze(dir, "--force tone.wav notes.txt");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(slurp(dir + "/notes.txt"), slurp(dir + "/out.txt"));
    // Window 1024 differs from the 2048 already in out.txt, so the header read next proves that
    // the file was really replaced.
    EXPECT_EQ(analyze(dir, "--window 1024 tone.wav out.txt").status, 0);
    EXPECT_EQ(read_analysis(dir + "/out.txt").window, 1024);
}

TEST(Analyze, HelpGoesToStdout)
{
    std::string dir = make_dir();
    outcome o = analyze(dir, "--help");
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("usage: kestrin-analyze [OPTIONS] INPUT OUTPUT"), std::string::npos);
    EXPECT_NE(o.out.find("--floor"), std::string::npos);
    // The text searched for spans a line break, so wrapping the help differently fails this check
    // even if the words stay the same.
    EXPECT_NE(o.out.find("only in a Pd running at the rate it\nwas analysed at"), std::string::npos);
    EXPECT_EQ(o.err, "");
}

// A sound not at 44.1 kHz, and several channels mixed, each get one line on
// stderr and still exit 0; --rate and --channel silence them.
TEST(Analyze, SaysWhenTheRateIsNotPdsOrChannelsAreMixed)
{
    std::string dir = make_dir();
    ASSERT_TRUE(sounds::write(dir + "/low.wav", sine(22050, 440, 0.5, 22050), 22050));
    std::vector<float> stereo(2 * 4410, 0.1f);
    ASSERT_TRUE(sounds::write(dir + "/stereo.wav", stereo, 44100, 2));
    outcome o = analyze(dir, "low.wav out.txt");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "kestrin-analyze: low.wav is at 22050 Hz: the file will play at its analysed "
                     "speed only in a Pd running at 22050 Hz (for Pd at 44.1 kHz, add --rate "
                     "44100)\n");
    // The rate option silences the note; out.txt from the run before is an analysis file, so it is
    // replaced without --force.
    o = analyze(dir, "--rate 44100 low.wav out.txt");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    o = analyze(dir, "stereo.wav out.txt");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "kestrin-analyze: stereo.wav has 2 channels: mixing them to mono "
                     "(--channel C analyses one)\n");
    EXPECT_EQ(analyze(dir, "--channel 2 stereo.wav out.txt").err, "");
}

// The defaults: W 2048, V 8, amplitudes below -80 dBFS written as 0.
TEST(Analyze, DefaultsAreWindow2048Overlap8Floor80)
{
    std::string dir = make_dir();
    // The loud tone stays well above the default floor. The one added to it has amplitude 1e-5,
    // below the 1e-4 that -80 dB stands for.
    std::vector<float> x = sine(8820, 1000, 0.5);
    for (size_t n = 0; n < x.size(); n++)
        x[n] += (float)(1e-5 * sin(two_pi * 7000 * n / 44100.0));  // -106 dBFS
    ASSERT_TRUE(sounds::write(dir + "/in.wav", x, 44100));
    ASSERT_EQ(analyze(dir, "in.wav out.txt").status, 0);
    ASSERT_EQ(analyze(dir, "--window 2048 --overlap 8 --floor -80 in.wav same.txt").status, 0);
    ASSERT_EQ(analyze(dir, "--floor none in.wav all.txt").status, 0);
    EXPECT_EQ(slurp(dir + "/out.txt"), slurp(dir + "/same.txt"));
    EXPECT_EQ(read_analysis(dir + "/out.txt").window, 2048);
    EXPECT_EQ(read_analysis(dir + "/out.txt").overlap, 8);
    // The equality above would also hold if both runs ignored the floor; being under half the size
    // of the unfloored file shows that it acted.
    EXPECT_LT(slurp(dir + "/out.txt").size(), slurp(dir + "/all.txt").size() / 2);
}

struct shape_case {
    // frames counts samples of the sound here, not frames of the analysis.
    int window, overlap, frames;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// shape_case; otherwise a failing case is printed as raw bytes.
void PrintTo(const shape_case &c, std::ostream *os)
{
    *os << "W" << c.window << " V" << c.overlap << " " << c.frames << " samples";
}

class FileShape : public ::testing::TestWithParam<shape_case> {};

// Whole frames of 2N numbers covering the sound, finite, nothing on stderr
// when it is no terminal; amplitudes with at most four significant digits,
// frequencies with no more digits after the point than the hop needs (none
// at hop 256 or less at 44.1 kHz).
TEST_P(FileShape, WholeFramesShortNumbers)
{
    const shape_case &c = GetParam();
    std::string dir = make_dir();
    ASSERT_TRUE(sounds::write(dir + "/in.wav", sine(c.frames, 1000, 0.5), 44100));
    outcome o = analyze(dir, "--window " + std::to_string(c.window) + " --overlap " +
                                 std::to_string(c.overlap) + " in.wav out.txt");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    analysis a = read_analysis(dir + "/out.txt");
    EXPECT_EQ(a.window, c.window);
    EXPECT_EQ(a.overlap, c.overlap);
    // Both divisions drop the remainder: W 5, V 2 gives n = 2 - 1 = 1 and hop 2, and W 1000, V 3
    // gives n = 499 and hop 333.
    int n = c.window / 2 - 1, hop = c.window / c.overlap;
    // Rounds up, so a last partial hop still gets a frame: 44100 samples at hop 256 give 44355 /
    // 256 = 173, and 9 samples at hop 2 give 10 / 2 = 5.
    int frames = (c.frames + hop - 1) / hop;
    ASSERT_EQ(a.tokens.size(), (size_t)(2 * n * frames));
    for (size_t i = 0; i < a.tokens.size(); i++) {
        const std::string &t = a.tokens[i];
        ASSERT_TRUE(std::isfinite(a.values[i])) << "number " << i;
        // Minus zero equals 0 as a number, so only the text can show it.
        ASSERT_NE(t, "-0");
        // The exponent is cut off so that its digits are not counted as significant; without an
        // 'e' the whole token stays.
        std::string mantissa = t.substr(0, t.find('e'));
        size_t point = mantissa.find('.');
        // i / n numbers the half-frames, and the even ones are amplitudes. With n = 511, entries 0
        // to 510 are amplitudes, 511 to 1021 frequencies, and 1022 begins the next frame.
        if ((i / n) % 2 == 0) {
            std::string digits;
            for (char ch : mantissa)
                if (isdigit((unsigned char)ch))
                    digits += ch;
            // Leading zeros are not significant: "0.01234" gives 001234, then 1234, which is four
            // digits. A plain "0" loses everything and passes with none.
            digits.erase(0, digits.find_first_not_of('0'));
            ASSERT_LE(digits.size(), 4u) << "amplitude " << t;
        } else if (hop <= 256) {
            ASSERT_EQ(point, std::string::npos) << "frequency " << t;
        }
    }
}

// With no name generator the cases are named by position, so inserting one renames those after it.
INSTANTIATE_TEST_SUITE_P(Analyze, FileShape,
                         ::testing::Values(shape_case{1024, 4, 44100},  // 172.3 hops
                                           shape_case{1024, 4, 1024},   // exactly 4 hops
                                           shape_case{1000, 3, 5000},   // hop 333, not a power of two
                                           shape_case{4, 1, 10},        // one partial, hop 4
                                           shape_case{5, 2, 9},         // odd W: N 1, hop 2
                                           shape_case{1024, 4, 1024},   // exactly one window
                                           shape_case{131072, 1, 140000}));  // the largest window

TEST(Analyze, ShowsProgressOnlyOnATerminal)
{
    // script(1) gives the tool a terminal for stdout and stderr.
    std::string dir = make_dir();
    ASSERT_TRUE(sounds::write(dir + "/in.wav", sine(44100, 440, 0.5), 44100));
    // Here stderr goes to a file, so no progress may appear; the output also serves as the
    // reference for the run on a terminal.
    outcome o = analyze(dir, "in.wav quiet.txt");
    EXPECT_EQ(o.err, "");
    // -e makes script return the tool's own exit status, which the pclose check depends on. The
    // recording goes to /dev/null, and stdin comes from there so that the test's own input is left
    // alone. The single quotes inside the double ones are for the inner shell.
    std::string cmd = "cd '" + dir + "' && script -qec \"'" KESTRIN_ANALYZE "' in.wav tty.txt\" /dev/null < /dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    std::string shown;
    char buf[4096];
    size_t got;
    // Reads to the end before pclose, so the child is never stuck on a full pipe or cut off while
    // still writing.
    while ((got = fread(buf, 1, sizeof buf, p)) > 0)
        shown.append(buf, got);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_NE(shown.find("100%"), std::string::npos) << shown;
    EXPECT_EQ(slurp(dir + "/tty.txt"), slurp(dir + "/quiet.txt"));
}

TEST(Analyze, FloorWritesQuietPartialsAsZero)
{
    std::string dir = make_dir();
    ASSERT_TRUE(sounds::write(dir + "/in.wav", sine(8820, 1000, 0.5), 44100));
    ASSERT_EQ(analyze(dir, "--window 1024 --overlap 4 --floor none in.wav all.txt").status, 0);
    // Window and overlap match the run above, so the two files line up number for number and
    // differ only by the floor.
    ASSERT_EQ(analyze(dir, "--window 1024 --overlap 4 --floor -60 in.wav floored.txt").status, 0);
    analysis all = read_analysis(dir + "/all.txt"), floored = read_analysis(dir + "/floored.txt");
    ASSERT_EQ(all.values.size(), floored.values.size());
    const size_t n = 511;
    int quiet = 0;
    // Steps by a whole frame of 1022 numbers, while k covers just its first half, the amplitudes.
    for (size_t f = 0; f < all.values.size(); f += 2 * n)
        for (size_t k = 0; k < n; k++) {
            float a = all.values[f + k], b = floored.values[f + k];
            // -60 dB is 10^(-60/20) = 0.001. An amplitude of 0.0005 must become "0", while 0.002
            // must come through unchanged.
            if (a < 0.001f) {
                EXPECT_EQ(floored.tokens[f + k], "0");
                // Counts only partials that were above zero without the floor. If there were none,
                // the loop would pass without the floor having removed anything.
                quiet += a > 0;
            } else {
                EXPECT_EQ(b, a);
            }
        }
    EXPECT_GT(quiet, 0);
    EXPECT_LT(slurp(dir + "/floored.txt").size(), slurp(dir + "/all.txt").size() / 2);
}

// The strongest partial's amplitude summed with its lobe, in the middle frame.
double lobe_level(const analysis &a)
{
    // The analysis must hold at least one frame, or the pointer below would have nothing to point
    // at.
    size_t n = a.window / 2 - 1, frames = a.values.size() / (2 * n);
    // The middle frame keeps away from the start and end of the sound, where a window can reach
    // past the samples.
    const float *amp = &a.values[(frames / 2) * 2 * n];
    size_t peak = std::max_element(amp, amp + n) - amp;
    double sum = 0;
    // A tone between two partials spreads over its neighbours, so the peak alone would read too
    // low. The peak must lie at least two places from either end of the frame; 1000 Hz at window
    // 2048 falls near partial 46 of 1023.
    for (size_t k = peak - 2; k <= peak + 2; k++)
        sum += amp[k];
    return sum;
}

TEST(Analyze, ChannelsMixToMonoOrOneIsChosen)
{
    std::string dir = make_dir();
    auto left = sine(8820, 1000, 0.5);
    // Starts silent, and only the even entries are filled below, so channel 2 stays at zero.
    std::vector<float> stereo(2 * left.size(), 0.0f);
    for (size_t i = 0; i < left.size(); i++)
        stereo[2 * i] = left[i];
    ASSERT_TRUE(sounds::write(dir + "/in.wav", stereo, 44100, 2));
    ASSERT_EQ(analyze(dir, "in.wav mix.txt").status, 0);
    ASSERT_EQ(analyze(dir, "--channel 1 in.wav left.txt").status, 0);
    ASSERT_EQ(analyze(dir, "--channel 2 in.wav right.txt").status, 0);
    // Mixing averages the channels: (0.5 + 0) / 2 = 0.25. A plain sum would read 0.5, like the
    // left channel alone.
    EXPECT_NEAR(lobe_level(read_analysis(dir + "/mix.txt")), 0.25, 0.01);
    EXPECT_NEAR(lobe_level(read_analysis(dir + "/left.txt")), 0.5, 0.02);
    analysis right = read_analysis(dir + "/right.txt");
    // Covers the frequencies as well as the amplitudes: a silent channel is written as "0"
    // throughout.
    EXPECT_TRUE(std::all_of(right.tokens.begin(), right.tokens.end(),
                            [](const std::string &t) { return t == "0"; }));
}

// --info on the tool's own output, whole and cut short (also run under ASan).
// The refusal names the sound and the time; a NaN in a channel mixed in is
// one, a NaN in a channel not analysed is none.
TEST(Analyze, NonFiniteSamplesAreRefusedWithTheTime)
{
    std::string dir = make_dir();
    std::vector<float> x(2 * 22050, 0.25f);
    // Frame 11025 of the interleaved samples, and + 1 picks the second channel; 11025 / 44100 is
    // 0.25 s.
    x[2 * 11025 + 1] = NAN;  // channel 2, at 0.25 s
    ASSERT_TRUE(sounds::write(dir + "/in.wav", x, 44100, 2));
    // The hop is 256 and half a window is 512. The expected 0.244 s is sample 10752, or 42 hops;
    // one hop earlier, 10496 + 512 = 11008 still falls short of sample 11025.
    outcome o = analyze(dir, "--channel 2 --window 1024 --overlap 4 in.wav out.txt");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("in.wav holds a sample that is NaN or infinite"), std::string::npos) << o.err;
    // The first window that reaches the sample is centred 512 samples before it.
    EXPECT_NE(o.err.find("centred at 0.244 s"), std::string::npos) << o.err;
    o = analyze(dir, "in.wav out.txt");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("in.wav holds a sample that is NaN or infinite"), std::string::npos) << o.err;
    // Must come before the next run, which succeeds and does write out.txt.
    EXPECT_EQ(e2e::files_in(dir), std::vector<std::string>{"in.wav"});
    o = analyze(dir, "--channel 1 in.wav out.txt");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
}

TEST(Analyze, InfoCountsTheFramesItWrote)
{
    std::string dir = make_dir();
    ASSERT_TRUE(sounds::write(dir + "/in.wav", sine(44100, 440, 0.5), 44100));
    ASSERT_EQ(analyze(dir, "in.wav out.txt").status, 0);
    outcome o = analyze(dir, "--info out.txt");
    EXPECT_EQ(o.status, 0);
    // 44100 samples at hop 256 round up to 173 frames; 173 * 256 = 44288 samples, which last 1.004
    // s at 44100 Hz and 0.923 s at 48000 Hz.
    EXPECT_NE(o.out.find("window 2048, overlap 8: 1023 partials, hop 256 samples\n"
                         "173 whole frames: 1.004 s at 44.1 kHz, 0.923 s at 48 kHz"),
              std::string::npos) << o.out;
    EXPECT_NE(o.out.find("end: the end of the file, after frame 173\n"), std::string::npos);
    std::string text = slurp(dir + "/out.txt");
    // A frame holds 2046 numbers of at least two characters each with their separators, over 4000
    // in all, so dropping 100 characters ends the file inside the last frame and leaves the 172
    // before it whole.
    std::ofstream(dir + "/cut.txt") << text.substr(0, text.size() - 100);
    o = analyze(dir, "--info cut.txt");
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("the file ends inside frame 173"), std::string::npos) << o.out;
    EXPECT_EQ(analyze(dir, "--info missing.txt").status, 1);
}

TEST(Analyze, ReadsAiffAndFlacAsWav)
{
    std::string dir = make_dir();
    auto x = sine(8820, 1000, 0.5);
    ASSERT_TRUE(sounds::write(dir + "/in.aiff", x, 44100, 1, SF_FORMAT_AIFF | SF_FORMAT_PCM_24));
    ASSERT_TRUE(sounds::write(dir + "/in.flac", x, 44100, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_24));
    for (const char *in : {"in.aiff", "in.flac"}) {
        outcome o = analyze(dir, std::string(in) + " out.txt");
        // Stops at the first failure, since both formats write to out.txt and a failed second run
        // would otherwise be judged by the first one's result.
        ASSERT_EQ(o.status, 0) << in << ": " << o.err;
        EXPECT_NEAR(lobe_level(read_analysis(dir + "/out.txt")), 0.5, 0.02) << in;
    }
}

}  // namespace
