/*
 * Drives the object x through its open and bang messages on small text files and checks its fields
 * and console lines. Opening turns a header of window and overlap into x_npartials and x_hop, and
 * a failed open leaves no file but keeps the counts and arrays of the last good one. A bang then
 * rewinds and clears, and a kestrin_advance reads one frame after moving x_amp to x_prevamp. The
 * order matters: a bang with no file open only posts an error. The frames() helper runs bang and
 * advance to the end for the tests that compare whole files.
 */
#include <math.h>

#include <filesystem>

#include "fixture.h"

namespace {
// The tests compare these with the posted lines in full, so a change of wording in the object has
// to be made here too.
const std::string kCannotOpen = "kestrin~ error: cannot open file";
const std::string kOpenFirst = "kestrin~ error: open a file first";
const std::string kInvalid = "kestrin~ error: invalid analysis file";
}  // namespace

class AnalysisFile : public KestrinTest {
protected:
    // Every frame the advance reads after a bang, amplitudes then frequencies.
    std::vector<std::vector<float>> frames()
    {
        // The bang rewinds the file, so the result starts at the first frame whatever was read
        // before.
        bang();
        std::vector<std::vector<float>> got;
        while (kestrin_advance(x)) {
            std::vector<float> f(x->x_amp, x->x_amp + x->x_npartials);
            f.insert(f.end(), x->x_freq, x->x_freq + x->x_npartials);
            got.push_back(f);
            // Keeps an advance that never reports the end from hanging the test: it gives up with
            // 101 frames, far more than the files here hold.
            if (got.size() > 100)
                break;
        }
        return got;
    }
};

TEST_F(AnalysisFile, HeaderGivesPartialsAndHop)
{
    // Partials are window / 2 - 1 and the hop is window / overlap, both rounded down: 1023 with
    // overlap 4 gives 511 - 1 = 510 partials and a hop of 255. Windows 4 and 131072 are the
    // smallest and largest accepted here. The last row shows that a plus sign and any white space
    // between the numbers are taken.
    struct row { const char *header; int npartials, hop; };
    for (const row &r : {row{"1024 4", 511, 256}, row{"1024 3", 511, 341}, row{"1023 4", 510, 255},
                         row{"4 1", 1, 4}, row{"5 2", 1, 2}, row{"131072 1", 65535, 131072},
                         row{"  +8\n\t2 ", 3, 4}}) {
        stub::reset();
        open_text(r.header);
        EXPECT_TRUE(stub::posts().empty()) << r.header;
        ASSERT_NE(x->x_file, nullptr) << r.header;
        EXPECT_EQ(x->x_npartials, r.npartials) << r.header;
        EXPECT_EQ(x->x_hop, r.hop) << r.header;
        EXPECT_EQ(x->x_playing, 0.0f);
    }
}

TEST_F(AnalysisFile, BadHeadersAreRejected)
{
    // 3 would leave no partials (3 / 2 - 1 = 0), and an overlap of 2048 on a window of 1024 would
    // make the hop 0. 4294968320 is 2^32 + 1024, which would pass as 1024 if it were cut to 32
    // bits.
    for (const char *text : {"", "1024", "1024.5 4", "abc 4", "1024 x", "3 1", "-1024 4",
                             "131074 2", "1024 0", "1024 -4", "1024 2048", "4294968320 4",
                             "99999999999999999999 4", "1024 99999999999999999999"}) {
        open_text("1024 4\n");  // a good file first: a rejected one replaces it
        stub::reset();
        // Taken after the good open, to show that a rejected header changes neither the partial
        // count nor the array it goes with.
        int old_npartials = x->x_npartials;
        float *old_amp = x->x_amp;
        open_text(text);
        EXPECT_EQ(stub::posts(), std::vector<std::string>{kInvalid}) << '"' << text << '"';
        EXPECT_EQ(x->x_file, nullptr);
        EXPECT_EQ(x->x_npartials, old_npartials);
        EXPECT_EQ(x->x_amp, old_amp);
        bang();
        EXPECT_EQ(stub::posts().back(), kOpenFirst);
        EXPECT_EQ(x->x_playing, 0.0f);
    }
}

TEST_F(AnalysisFile, ConsoleLines)
{
    bang();
    EXPECT_EQ(stub::posts(), std::vector<std::string>{kOpenFirst});

    // The last two rows send open with no atom and with a number instead of a symbol; both end in
    // the same message as a file that can't be opened.
    struct row { const char *what; std::vector<t_atom> args; };
    std::filesystem::create_directory(dir + "/sub");
    for (const row &r : {row{"missing", {stub::sym((dir + "/none.txt").c_str())}},
                         row{"directory", {stub::sym((dir + "/sub").c_str())}},
                         row{"no argument", {}},
                         row{"a number", {stub::num(3)}}}) {
        open_text("1024 4\n");
        // Drops the lines posted so far, so the comparison below sees just what this open posts.
        stub::reset();
        stub::send(x, "open", r.args);
        EXPECT_EQ(stub::posts(), std::vector<std::string>{kCannotOpen}) << r.what;
        EXPECT_EQ(x->x_file, nullptr) << r.what;
        EXPECT_EQ(x->x_npartials, 511) << r.what;  // arrays and counts stay
        bang();
        EXPECT_EQ(stub::posts().back(), kOpenFirst) << r.what;
    }
}

TEST_F(AnalysisFile, OtherSelectorsAreIgnored)
{
    open_text("1024 4\n");
    // The pointer must stay the same: a selector wrongly taken as open would try /nonexistent,
    // lose the file and post an error.
    FILE *f = x->x_file;
    for (const char *sel : {"Open", "opened", "OPEN", "ope", "read", "set"}) {
        stub::send(x, sel, {stub::sym("/nonexistent")});
        EXPECT_EQ(x->x_file, f) << sel;
    }
    EXPECT_TRUE(stub::posts().empty());
}

TEST_F(AnalysisFile, RelativeNameFallsBackToTheSearchPath)
{
    std::filesystem::create_directory(dir + "/sub");
    // The two files differ in window, so the partial count tells which one was opened: 8 gives 3
    // partials and 16 gives 7.
    write_file("rel.txt", "8 2\n");
    write_file("sub/rel.txt", "16 2\n");
    stub::set_search_dir(dir);
    for (auto [name, npartials] : {std::pair{"rel.txt", 3}, std::pair{"sub/rel.txt", 7}}) {
        stub::send(x, "open", {stub::sym(name)});
        EXPECT_TRUE(stub::posts().empty()) << name;
        ASSERT_NE(x->x_file, nullptr) << name;
        EXPECT_EQ(x->x_npartials, npartials) << name;
    }
}

TEST_F(AnalysisFile, BangRewindsAndClears)
{
    open_text("8 2\n1 2 3 100 200 300\n");
    // Set by hand, so that the zero expected after the bang can't be left over from the open.
    x->x_count = 7;
    bang();
    EXPECT_EQ(x->x_playing, 1.0f);
    EXPECT_EQ(x->x_count, 0);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(x->x_amp[k], 0.0f);
        EXPECT_EQ(x->x_prevamp[k], 0.0f);
        EXPECT_EQ(x->x_freq[k], 0.0f);
        EXPECT_EQ(x->x_phase[k], 0.0f);
        EXPECT_EQ(x->x_incr[k], 0.0f);
    }
    ASSERT_TRUE(kestrin_advance(x));
    EXPECT_EQ(x->x_amp[2], 3.0f);
    // The file holds 6 numbers, one frame of 3 amplitudes and 3 frequencies, so the second advance
    // finds nothing more.
    EXPECT_FALSE(kestrin_advance(x));
    // Played to the end, the file plays again from its first frame.
    bang();
    ASSERT_TRUE(kestrin_advance(x));
    EXPECT_EQ(x->x_amp[0], 1.0f);
    // Zero because the bang cleared x_amp before the advance moved it to x_prevamp; without that,
    // the amplitude of the earlier run would show up here.
    EXPECT_EQ(x->x_prevamp[0], 0.0f);
}

TEST_F(AnalysisFile, AdvanceMovesCurrentAmplitudesToPrevious)
{
    open_text("4 1 0.5 440 0.25 220\n");
    bang();
    ASSERT_TRUE(kestrin_advance(x));
    ASSERT_TRUE(kestrin_advance(x));
    EXPECT_EQ(x->x_prevamp[0], 0.5f);
    EXPECT_EQ(x->x_amp[0], 0.25f);
    EXPECT_EQ(x->x_freq[0], 220.0f);
}

TEST_F(AnalysisFile, FramesEndWhereTheFileStopsBeingWhole)
{
    // Window 6 gives 2 partials, so a frame is 4 numbers, amplitudes first. A frame counts only
    // when all 4 are read: "3 4 x 40" is dropped, and the good line after it isn't reached.
    // "40abc" still completes its frame, since the number ends where the text begins.
    const std::vector<float> f1 = {1, 2, 10, 20}, f2 = {3, 4, 30, 40};
    using frames_t = std::vector<std::vector<float>>;
    struct row { const char *what; const char *text; frames_t want; };
    for (const row &r : {
             row{"a line per frame", "6 2\n1 2 10 20\n3 4 30 40\n", {f1, f2}},
             row{"all on one line", "6 2 1 2 10 20 3 4 30 40", {f1, f2}},
             row{"carriage returns and tabs", "6\r\n2\r\n1\t2\t10\t20\r\n3\v4\f30 40\r\n", {f1, f2}},
             row{"no final newline", "6 2\n1 2 10 20\n3 4 30 40", {f1, f2}},
             row{"trailing blank lines", "6 2\n1 2 10 20\n3 4 30 40\n\n\n  \n", {f1, f2}},
             row{"header only", "6 2\n", {}},
             row{"truncated last frame", "6 2\n1 2 10 20\n3 4 30\n", {f1}},
             row{"file ends after a frame's first number", "6 2\n1 2 10 20\n3", {f1}},
             row{"garbage token mid-frame", "6 2\n1 2 10 20\n3 4 x 40\n3 4 30 40\n", {f1}},
             row{"text after the last frame", "6 2\n1 2 10 20\n3 4 30 40\nend\n", {f1, f2}},
             row{"number glued to text", "6 2\n1 2 10 20\n3 4 30 40abc\n", {f1, f2}},
         }) {
        open_text(r.text);
        EXPECT_EQ(frames(), r.want) << r.what;
    }
}

TEST_F(AnalysisFile, NumberForms)
{
    // The first row lies just above 1 + 2^-24, the midpoint between 1 and the next float. Rounded
    // straight to float it would go up; read as a double it becomes the midpoint itself, which
    // then rounds to the even 1. The last two rows lie on either side of the point where rounding
    // to float gives infinity.
    struct row { const char *text; float want; };
    for (const row &r : {row{"1.0000000596046447753906251", 1.0f}, row{"+2", 2.0f},
                         row{"-2.5e-1", -0.25f}, row{".5", 0.5f}, row{"5.", 5.0f},
                         row{"0x1p-2", 0.25f}, row{"0X1.8P1", 3.0f}, row{"1e400", INFINITY},
                         row{"-inf", -INFINITY}, row{"Infinity", INFINITY}, row{"1e-50", 0.0f},
                         row{"3.4028235e38", 3.4028234663852886e38f},
                         row{"3.4028236e38", INFINITY}}) {
        // In the frequency: an amplitude that is not finite is read as 0.
        open_text(std::string("4 1 0 ") + r.text + "\n");
        auto got = frames();
        ASSERT_EQ(got.size(), 1u) << r.text;
        EXPECT_EQ(got[0][1], r.want) << r.text;
    }
    open_text("4 1 0 nan 0 -nan\n");
    auto got = frames();
    ASSERT_EQ(got.size(), 2u);
    // A NaN is unequal even to itself, so these two can't go in the table above.
    EXPECT_TRUE(isnan(got[0][1]) && isnan(got[1][1]));
}

TEST_F(AnalysisFile, OpenWhilePlayingStops)
{
    std::string good = write_file("g.txt", "8 2\n1 2 3 4 5 6\n");
    // A good file, a missing one and a bad header: playing stops and the count returns to 0
    // whether or not the new open succeeds.
    for (const std::string &next : {good, dir + "/missing.txt", write_file("bad.txt", "1 1")}) {
        open(good);
        bang();
        x->x_count = 3;
        open(next);
        EXPECT_EQ(x->x_playing, 0.0f) << next;
        EXPECT_EQ(x->x_count, 0) << next;
    }
}

TEST_F(AnalysisFile, ReopeningKeepsTheNewBankOnly)
{
    // Run under the sanitizer build, this also shows that nothing leaks.
    for (int i = 0; i < 20; i++) {
        open_text(i % 2 ? "1024 4\n" : "16 2\n");
        ASSERT_NE(x->x_file, nullptr);
    }
    // The last round is i = 19, which opens the 1024 window.
    EXPECT_EQ(x->x_npartials, 511);
    bang();
    for (int k = 0; k < 511; k++)
        ASSERT_EQ(x->x_incr[k], 0.0f);
}
