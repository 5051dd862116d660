// Bad input in the real Pd: one row per bad file, bad message or bad moment,
// with the console lines it gives, the end-of-file bangs, and where the output
// sounds and where it is exact silence. No row may crash the host, and none may
// put NaN or inf on the output.
#include <gtest/gtest.h>
#include <math.h>
#include <sys/stat.h>

#include <sstream>

#include "pd_run.h"

namespace {

// Rows compare these with the object's lines in full and in order. A row that opens a bad file and
// then bangs expects two: the reason the open failed, then kOpenFirst, because the bang finds no
// file to play.
const std::string kCannotOpen = "kestrin~ error: cannot open file";
const std::string kOpenFirst = "kestrin~ error: open a file first";
const std::string kInvalid = "kestrin~ error: invalid analysis file";

// W 128, V 2: 63 partials and a hop of 64, so one frame per Pd block. Two
// partials sound (0.5 at 440 Hz, 0.25 at 660 Hz); the output stays below 1.
// A frame's text can be replaced, for files with faults in one frame.
std::string frame_text(const char *amp0 = "0.5", const char *amp1 = "0.25",
                       const char *freq0 = "440", const char *freq1 = "660")
{
    // A frame is one line of 126 numbers: 63 amplitudes, then 63 frequencies. Partials 2 to 62
    // have amplitude 0, so only the first two can be heard.
    std::string t = std::string(amp0) + " " + amp1;
    for (int k = 2; k < 63; k++)
        t += " 0";
    t += std::string(" ") + freq0 + " " + freq1;
    // The silent partials still need a frequency each, 400 up to 12400 Hz, or the frame would be
    // short and count as truncated.
    for (int k = 2; k < 63; k++)
        t += " " + std::to_string(200 * k);
    return t + "\n";
}

// The header is exactly six characters, newline included. Rows that splice a faulty frame into the
// middle append tone(2).substr(6) to get two more frames without a second header, so a header of
// another length would break them.
std::string tone(int nframes, const std::string &tail = "")
{
    std::string t = "128 2\n";
    for (int i = 0; i < nframes; i++)
        t += frame_text();
    // The tail follows the last whole frame as it is, so a row can add a cut-off frame or plain
    // text there.
    return t + tail;
}

// W at its limit: 65535 partials, of which the first sounds.
std::string widest(int nframes)
{
    // The hop is 131072 / 512 = 256 samples, or four blocks, so two frames sound for 512 samples.
    std::string t = "131072 512\n";
    for (int f = 0; f < nframes; f++) {
        t += "0.5";
        for (int k = 1; k < 65535; k++)
            t += " 0";
        t += " 440";
        for (int k = 1; k < 65535; k++)
            t += " 0";
        t += "\n";
    }
    return t;
}

using e2e::event;
using range = std::pair<int, int>;  // [from, to) in samples

// Rows fill this by position, so a new field belongs at the end with a default, or the existing
// rows shift. The fields from eof_reply on are handed to the session unchanged by run_case.
struct bad_case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files;  // a name ending in / is a folder
    std::vector<event> events;
    std::vector<std::string> lines;  // the object's console lines, in order
    int eof_bangs;
    // A range should start on a multiple of 64, since only a block's first sample decides whether
    // the block must sound. The end may fall inside a block: {0, 65} demands a nonzero sample at
    // 64 and exact zeros from 65 to 127.
    std::vector<range> sounding;     // blocks here hold sound; every other sample is exactly 0
    bool same_as_plain = false;      // renders exactly what tone(4) plays untouched
    std::string eof_reply;
    bool bang_back = false;
    bool eof_dsp_off = false;
    std::string holder;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// bad_case. Without it a failing row would be printed as raw bytes.
void PrintTo(const bad_case &c, std::ostream *os) { *os << c.name; }

// 16 blocks of 64 samples. Ranges must stay within it, because the test uses them to index a
// vector of this size.
const int kRecord = 1024;

// Each call gets its own folder, so files of one row can't be opened by another. The files are all
// in place before the session starts.
e2e::result run_case(const bad_case &c)
{
    std::string dir = e2e::temp_dir();
    for (const auto &f : c.files) {
        // A folder under the name a row opens tests a path that exists but can't be read as a
        // file.
        if (f.first.back() == '/')
            mkdir((dir + "/" + f.first).c_str(), 0755);
        else
            e2e::write_text(dir, f.first, f.second);
    }
    e2e::session s;
    s.dir = dir;
    s.record = kRecord;
    s.events = c.events;
    s.eof_reply = c.eof_reply;
    s.bang_back = c.bang_back;
    s.eof_dsp_off = c.eof_dsp_off;
    s.holder = c.holder;
    return e2e::run(s);
}

const std::vector<float> &plain_render()
{
    // Rendered at the first call and kept, so the rows that compare with it share one run of Pd in
    // a process.
    static std::vector<float> out = run_case({"plain", {{"a.txt", tone(4)}},
                                              {{0, 0, "open a.txt"}, {0, 0, "bang"}},
                                              {}, 1, {}}).samples;
    return out;
}

class BadInput : public ::testing::TestWithParam<bad_case> {};

TEST_P(BadInput, HostSurvivesAndOutputIsAsStated)
{
    const bad_case &c = GetParam();
    e2e::result r = run_case(c);
    // Nothing after this means much if Pd did not reach its own quit, so the row stops here with
    // the console text.
    ASSERT_TRUE(r.quit) << r.console;
    EXPECT_EQ(e2e::problem_lines(r.console), c.lines) << r.console;
    EXPECT_EQ(r.eof_bangs, c.eof_bangs) << r.console;
    // Fatal, as the loops below index every sample up to kRecord.
    ASSERT_EQ(r.samples.size(), (size_t)kRecord);

    std::vector<bool> sounds(kRecord, false);
    for (const range &g : c.sounding)
        for (int i = g.first; i < g.second; i++)
            sounds[i] = true;
    ASSERT_EQ(r.nonfinite.size(), (size_t)kRecord);
    for (int b = 0; b < kRecord; b += 64) {
        bool any = false;
        for (int i = b; i < b + 64; i++) {
            float v = r.samples[i];
            // Checked before the level, so that a NaN is reported as such and not as a failed
            // comparison with 1.
            ASSERT_EQ(r.nonfinite[i], 0.0f) << "sample " << i << " is not finite";
            // The two partials add up to at most 0.5 + 0.25 = 0.75, so a sample at 1 or above
            // means a wrong amplitude got through.
            ASSERT_LT(fabsf(v), 1.0f) << "sample " << i;
            if (!sounds[i]) {
                ASSERT_EQ(v, 0.0f) << "sample " << i << " should be silent";
            }
            // A sine passes through zero, so single zero samples are fine in a sounding block; one
            // nonzero sample is enough.
            any |= v != 0.0f;
        }
        if (sounds[b]) {
            EXPECT_TRUE(any) << "block at " << b << " should sound";
        }
    }
    if (c.same_as_plain) {
        // Exact equality of floats, with no tolerance: the odd speed must leave no trace in the
        // output.
        EXPECT_EQ(r.samples, plain_render());
    }
}

// Both go out at time 0, so the first frame fills block 0 and frame n starts at sample 64 n.
const std::vector<event> kPlay = {{0, 0, "open a.txt"}, {0, 0, "bang"}};

// The first number of an event counts blocks: one at 2 takes effect from sample 128.
std::vector<event> play_then(std::vector<event> more)
{
    std::vector<event> e = kPlay;
    e.insert(e.end(), more.begin(), more.end());
    return e;
}

std::vector<bad_case> bad_header_cases()
{
    // A good frame follows each header, so the header alone is at fault. In OneInteger the second
    // number read is then the frame's 0.5, which is no integer; in HopZero 128 / 129 gives a hop
    // of 0.
    const char *headers[][2] = {
        {"NotANumber", "x 2\n"},       {"OneInteger", "128\n"},
        {"SecondNotANumber", "128 x\n"}, {"WindowBelowFour", "3 1\n"},
        {"WindowNegative", "-128 2\n"}, {"WindowAboveLimit", "131073 4\n"},
        {"WindowHuge", "99999999999999999999 2\n"}, {"OverlapZero", "128 0\n"},
        {"OverlapNegative", "128 -2\n"}, {"HopZero", "128 129\n"},
        {"WindowWithPoint", "128.5 2\n"}, {"HexWindow", "0x80 2\n"},
    };
    std::vector<bad_case> out;
    // The names are string literals, so the pointers stay valid after this array is gone.
    for (auto &h : headers)
        out.push_back({h[0], {{"a.txt", std::string(h[1]) + frame_text()}}, kPlay,
                       {kInvalid, kOpenFirst}, 0, {}});
    return out;
}

std::vector<bad_case> bad_cases()
{
    // Ranges follow from 64 samples a frame. SpeedZeroFreezes plays blocks 0 and 1, holds for
    // blocks 2 to 9, then plays the two frames left: 12 blocks, 768 samples. BangFromEndOfFile
    // plays 256 samples and is silent for one block before the restart sounds, so it repeats every
    // 320 and reaches the end at 256, 576 and 896: three bangs. An open while playing silences the
    // old file even when it fails, and gives no end-of-file bang for it.
    std::vector<bad_case> t = {
        {"MissingFile", {}, kPlay, {kCannotOpen, kOpenFirst}, 0, {}},
        {"DirectoryAsName", {{"a.txt/", ""}}, kPlay, {kCannotOpen, kOpenFirst}, 0, {}},
        {"EmptyFile", {{"a.txt", ""}}, kPlay, {kInvalid, kOpenFirst}, 0, {}},
        {"WhiteSpaceOnly", {{"a.txt", " \t\r\n\v\f"}}, kPlay, {kInvalid, kOpenFirst}, 0, {}},
        {"HeaderOnly", {{"a.txt", "128 2\n"}}, kPlay, {}, 1, {}},
        {"BadHeaderWhilePlaying", {{"a.txt", tone(8)}, {"b.txt", "128 0\n"}},
         play_then({{2, 0, "open b.txt"}, {4, 0, "bang"}}), {kInvalid, kOpenFirst}, 0,
         {{0, 128}}},
        {"GarbageTokenMidFrame", {{"a.txt", tone(2) + frame_text("0.5", "zz")}}, kPlay, {}, 1,
         {{0, 128}}},
        {"TruncatedLastFrame", {{"a.txt", tone(2) + "0.5 0.25 0 0"}}, kPlay, {}, 1, {{0, 128}}},
        {"TextAfterLastFrame", {{"a.txt", tone(4, "end of analysis\n")}}, kPlay, {}, 1,
         {{0, 256}}},
        {"NanAmplitude", {{"a.txt", tone(1) + frame_text("nan") + frame_text()}}, kPlay, {}, 1,
         {{0, 192}}},
        {"InfAmplitude", {{"a.txt", tone(1) + frame_text("inf") + frame_text()}}, kPlay, {}, 1,
         {{0, 192}}},
        {"NanFrequency", {{"a.txt", tone(1) + frame_text("0.5", "0.25", "440", "nan") + tone(2).substr(6)}},
         kPlay, {}, 1, {{0, 256}}},
        {"InfFrequency", {{"a.txt", tone(1) + frame_text("0.5", "0.25", "-inf", "inf") + tone(2).substr(6)}},
         kPlay, {}, 1, {{0, 64}, {128, 256}}},
        {"WindowAtLimit", {{"a.txt", widest(2)}}, kPlay, {}, 1, {{0, 512}}},
        {"OpenWithoutArgument", {}, {{0, 0, "open"}, {0, 0, "bang"}}, {kCannotOpen, kOpenFirst},
         0, {}},
        {"OpenWithNumber", {{"5", tone(4)}}, {{0, 0, "open 5"}, {0, 0, "bang"}},
         {kCannotOpen, kOpenFirst}, 0, {}},
        {"OpenWithoutArgumentWhilePlaying", {{"a.txt", tone(8)}}, play_then({{2, 0, "open"}}),
         {kCannotOpen}, 0, {{0, 128}}},
        {"OpenWhilePlaying", {{"a.txt", tone(8)}, {"b.txt", tone(2)}},
         play_then({{2, 0, "open b.txt"}, {5, 0, "bang"}}), {}, 1, {{0, 128}, {320, 448}}},
        {"SpeedZeroFreezes", {{"a.txt", tone(4)}}, play_then({{2, 1, "0"}, {10, 1, "1"}}), {}, 1,
         {{0, 768}}},
        {"SpeedMinusOne", {{"a.txt", tone(4)}}, play_then({{1, 1, "-1"}}), {}, 1, {{0, 256}},
         true},
        {"SpeedNan", {{"a.txt", tone(4)}}, play_then({{1, 1, "1e30", {"* 1e30", "* 0"}}}), {}, 1,
         {{0, 256}}, true},
        {"SpeedHuge", {{"a.txt", tone(4)}}, play_then({{1, 1, "1e30"}}), {}, 1, {{0, 256}},
         true},
        {"PitchNan", {{"a.txt", tone(4)}}, play_then({{1, 2, "1e30", {"* 1e30", "* 0"}}}), {}, 1,
         {{0, 64}}},
        {"PitchInf", {{"a.txt", tone(4)}}, play_then({{1, 2, "1e30", {"* 1e30"}}, {3, 2, "1"}}),
         {}, 1, {{0, 64}, {192, 256}}},
        // Every position is then a whole number of periods: sin 0.
        {"PitchHuge", {{"a.txt", tone(4)}}, play_then({{1, 2, "1e30"}}), {}, 1, {{0, 65}}},
        {"BangFromEndOfFile", {{"a.txt", tone(4)}}, kPlay, {}, 3,
         {{0, 256}, {320, 576}, {640, 896}, {960, 1024}}, false, "", true},
        {"OpenFromEndOfFile", {{"a.txt", tone(4)}, {"b.txt", tone(2)}},
         play_then({{8, 0, "bang"}}), {}, 2, {{0, 256}, {512, 640}}, false, "open b.txt"},
        {"OpenAndBangFromEndOfFile", {{"a.txt", tone(4)}, {"b.txt", tone(2)}}, kPlay, {}, 5,
         {{0, 256}, {320, 448}, {512, 640}, {704, 832}, {896, 1024}}, false,
         "open b.txt , bang"},
        {"DspOffFromEndOfFile", {{"a.txt", tone(4)}}, kPlay, {}, 1, {{0, 256}}, false, "",
         false, true},
        {"DeletedWhilePlaying", {{"a.txt", tone(8)}}, play_then({{2, 0, "; pd-kbox clear"}}), {},
         0, {{0, 128}}, false, "", false, false, "kbox"},
        // Deleted at the logical time of the end of the file, before its bang goes out.
        {"DeletedAsFileEnds", {{"a.txt", tone(4)}}, play_then({{5, 0, "; pd-kbox clear"}}), {}, 0,
         {{0, 256}}, false, "", false, false, "kbox"},
    };
    for (const bad_case &c : bad_header_cases())
        t.push_back(c);
    return t;
}

// The rows are built once, when googletest registers the tests, and copied into the generator.
INSTANTIATE_TEST_SUITE_P(Rows, BadInput, ::testing::ValuesIn(bad_cases()),
                         [](const ::testing::TestParamInfo<bad_case> &i) {
                             // googletest accepts only letters, digits and underscores here, and
                             // no name twice, so a row's name must be a plain unique word.
                             return std::string(i.param.name);
                         });

}  // namespace
