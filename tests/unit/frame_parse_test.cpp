// Frames read with the worker pool against the stream read alone: the same
// numbers bit for bit, the same failure, and the same bytes taken (what is
// read after a frame is the same), on texts built to put odd numbers, words
// that are not numbers, several numbers in one word and the end of the file
// at piece boundaries.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "temp_text.h"
#include "test_env.h"
#include "file/analysis_stream.h"
#include "file/frame_parse.h"

namespace {

std::string random_text(std::mt19937 &rng, int numbers, int odd_per_1000)
{
    const char *odd[] = {"nan", "-inf", "Infinity", "0x1.8p3", "1-2", "+.5e-3", "1e+",
                         "0.000000000000000000000000000000000000000000001",
                         "123456789012345678901234567890", "1.5.5", "-0", "1e400", "4.9e-324"};
    const char *bad[] = {"x", "--1", ".", "0x", "1e5e5", "infinit"};
    const char *space[] = {" ", "\n", "\t ", "  \r\n", " \v\f "};
    std::string t;
    std::uniform_real_distribution<double> u(-30000.0, 30000.0);
    if (odd_per_1000 < 0) {
        // Nine numbers a word, two bytes each: more than a piece's room holds.
        while (numbers > 0) {
            t += "1-2-3-4-5-6-7-8-9 ";
            numbers -= 9;
        }
        return t;
    }
    for (int i = 0; i < numbers; i++) {
        int pick = (int)(rng() % 1000);
        char buf[64];
        if (pick < odd_per_1000)
            t += odd[rng() % 13];
        else if (pick == 999 && odd_per_1000 > 0)
            t += bad[rng() % 6];
        else {
            snprintf(buf, sizeof buf, rng() % 2 ? "%.9g" : "%.3f", u(rng));
            t += buf;
        }
        t += space[rng() % 5];
    }
    return t;
}

FILE *text_file(const std::string &t)
{
    return temp_text_file(t);
}

// One text read by the stream alone (a) and through the parser (b).
struct readers {
    FILE *fa, *fb;
    analysis_stream *a, *b;
    frame_parse *p;
    readers(const std::string &t, int n)
        : fa(text_file(t)), fb(text_file(t)), a(analysis_stream_new()), b(analysis_stream_new())
    {
        analysis_stream_reset(a, fa);
        p = frame_parse_new(n, b);
        analysis_stream_reset(b, fb);
    }
    ~readers()
    {
        frame_parse_free(p);
        analysis_stream_free(a);
        analysis_stream_free(b);
        fclose(fa);
        fclose(fb);
    }
};

bool same_bits(const std::vector<float> &a, const std::vector<float> &b)
{
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class FrameParse : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { test_setenv("KESTRIN_THREADS", std::to_string(GetParam()).c_str()); }
    void TearDown() override { test_unsetenv("KESTRIN_THREADS"); }
};

// How the next frame is read: all at the frame start; handed out after the
// last frame and read at once (the audio thread converts what the workers
// have not started); handed out and read after the workers had time; read
// while its text is handed out only in part (a large frame's text takes
// several calls); with the frame after it handed out too, once the workers
// have converted it; and the same with the hand-out asked for again before
// the read, as at a frame held at speed 0.
enum { kNoAhead, kAheadAtOnce, kAheadLater, kAheadInPart, kQueued, kQueuedAskedAgain };

// Hands out the frame after the next one, once the workers have converted
// the next one (0 when it never is within the budget: the end of the file, a
// frame cut short, or workers kept off their cores by a loaded machine).
int queue_when_converted(frame_parse *p, analysis_stream *b, int n,
                         std::chrono::milliseconds budget = std::chrono::milliseconds(20))
{
    auto until = std::chrono::steady_clock::now() + budget;
    while (std::chrono::steady_clock::now() < until)
        if (frame_parse_queue(p, b, n))
            return 1;
    return 0;
}

TEST_P(FrameParse, ReadsWhatTheStreamReadsAlone)
{
    std::mt19937 rng(GetParam());
    const int sizes[] = {16, 100, 511, 2000};
    const int odd[] = {0, 5, 100, 400, -1};
    for (int n : sizes)
        for (int o : odd)
            for (int trial = 0; trial < 3; trial++)
                for (int ahead :
                     {kNoAhead, kAheadAtOnce, kAheadLater, kAheadInPart, kQueued, kQueuedAskedAgain}) {
                    // A few frames, and now and then a cut short or a longer last one.
                    int numbers = 2 * n * 3 + (int)(rng() % 5) - 2;
                    if (trial == 1)
                        numbers += 4000;  // more text than a slot holds at small n
                    std::string t = random_text(rng, numbers, o);
                    if (trial == 2)
                        t.resize(t.size() - rng() % 8);  // the file ends inside a word
                    readers rd(t, n);
                    analysis_stream *a = rd.a, *b = rd.b;
                    frame_parse *p = rd.p;
                    ASSERT_NE(p, nullptr);
                    std::vector<float> amp_a(n), freq_a(n), amp_b(n), freq_b(n);
                    for (int frame = 0; frame < 4; frame++) {
                        int ra = analysis_stream_read_frame(a, amp_a.data(), freq_a.data(), n);
                        int rb = frame_parse_read(p, b, amp_b.data(), freq_b.data(), n);
                        ASSERT_EQ(ra, rb) << "n " << n << " odd " << o << " frame " << frame << " ahead " << ahead;
                        // A frame after the next one is past the stream's place:
                        // not handed out before the last look at what follows.
                        int queue = ahead == kQueued || ahead == kQueuedAskedAgain;
                        if (rb && ahead != kNoAhead && !(queue && frame == 3)) {
                            frame_parse_ahead(p, b, n, ahead == kAheadInPart ? 1000 : 1);
                            if (ahead == kAheadLater)
                                std::this_thread::sleep_for(std::chrono::microseconds(300));
                            if (queue && queue_when_converted(p, b, n) && ahead == kQueuedAskedAgain)
                                frame_parse_ahead(p, b, n, 1);
                        }
                        if (ra) {
                            ASSERT_TRUE(same_bits(amp_a, amp_b) && same_bits(freq_a, freq_b))
                                << "n " << n << " odd " << o << " frame " << frame << " ahead " << ahead;
                        } else {
                            break;
                        }
                    }
                    // Where each stopped: what comes next, number by number (text
                    // handed out is dropped, as a bang drops it).
                    frame_parse_drop(p);
                    for (int i = 0; i < 50; i++) {
                        double da = 0, db = 0;
                        int ga = analysis_stream_read_number(a, &da), gb = analysis_stream_read_number(b, &db);
                        ASSERT_EQ(ga, gb) << "n " << n << " odd " << o << " number " << i;
                        ASSERT_EQ(memcmp(&da, &db, sizeof da), 0) << "n " << n << " number " << i;
                        if (!ga)
                            break;
                    }
                }
}

// A frame whose text is longer than the last one's (more digits a number,
// as after a quiet start) is handed out whole, so that the workers can read
// all of it ahead; the text past it is read as the stream alone reads it.
TEST_P(FrameParse, HandsOutAFrameWhoseTextGrewWhole)
{
    const int n = 2000;
    std::mt19937 rng(GetParam());
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::string t;
    for (const char *format : {"%.4f ", "%.5f ", "%.4f "})  // 7 bytes a number, then 8
        for (int i = 0; i < 2 * n; i++) {
            char buf[32];
            snprintf(buf, sizeof buf, format, u(rng));
            t += buf;
        }
    readers rd(t, n);
    analysis_stream *a = rd.a, *b = rd.b;
    frame_parse *p = rd.p;
    ASSERT_NE(p, nullptr);
    std::vector<float> amp_a(n), freq_a(n), amp_b(n), freq_b(n);
    ASSERT_EQ(analysis_stream_read_frame(a, amp_a.data(), freq_a.data(), n), 1);
    ASSERT_EQ(frame_parse_read(p, b, amp_b.data(), freq_b.data(), n), 1);
    // A worker may still be leaving the room for it, as the object's next
    // block finds, and the text comes a few kB a call.
    int handed;
    while ((handed = frame_parse_ahead(p, b, n, 1000)) < 0)
        std::this_thread::yield();
    ASSERT_EQ(handed, 1);
    int got;
    while ((got = frame_parse_peek(p, amp_b.data(), freq_b.data(), n)) == 0)
        std::this_thread::yield();
    EXPECT_EQ(got, 1) << "the frame handed out was cut short";
    for (int frame = 1; frame < 3; frame++) {
        ASSERT_EQ(analysis_stream_read_frame(a, amp_a.data(), freq_a.data(), n), 1);
        ASSERT_EQ(frame_parse_read(p, b, amp_b.data(), freq_b.data(), n), 1);
        EXPECT_TRUE(same_bits(amp_a, amp_b) && same_bits(freq_a, freq_b)) << "frame " << frame;
    }
}

// A worker that peeks late must tell a frame whose text the frame start has
// already read (or a bang dropped) from a file that ends: only at the end is
// frame 1, for the restart, the frame to make ahead.
TEST_P(FrameParse, PeekTellsTextAlreadyReadFromTheEnd)
{
    const int n = 511;
    std::mt19937 rng(GetParam());
    readers rd(random_text(rng, 3 * 2 * n, 0), n);
    analysis_stream *b = rd.b;
    frame_parse *p = rd.p;
    ASSERT_NE(p, nullptr);
    std::vector<float> amp(n), freq(n);
    auto peek = [&] {
        int got;
        while ((got = frame_parse_peek(p, amp.data(), freq.data(), n)) == 0)
            std::this_thread::yield();
        return got;
    };
    auto hand_out = [&] {
        int handed;
        while ((handed = frame_parse_ahead(p, b, n, 1)) < 0)
            std::this_thread::yield();
        return handed;
    };
    ASSERT_EQ(frame_parse_read(p, b, amp.data(), freq.data(), n), 1);
    ASSERT_EQ(hand_out(), 1);
    EXPECT_EQ(peek(), 1) << "frame 2 handed out";
    frame_parse_drop(p);
    EXPECT_EQ(peek(), -2) << "frame 2 dropped";
    ASSERT_EQ(hand_out(), 1);
    ASSERT_EQ(frame_parse_read(p, b, amp.data(), freq.data(), n), 1);
    EXPECT_EQ(peek(), -2) << "frame 2 read";
    ASSERT_EQ(hand_out(), 1);
    ASSERT_EQ(frame_parse_read(p, b, amp.data(), freq.data(), n), 1);
    hand_out();  // only the white space after the last frame
    EXPECT_EQ(peek(), -1) << "after the last frame";
}

// The frame after the next one, handed out early, is shown to a worker's
// peek only once the frame start has read the next one and handed it out:
// a job made for the next frame must not take its numbers.
TEST_P(FrameParse, AFrameHandedOutEarlyIsPeekedAfterTheReadOnly)
{
    const int n = 511;
    std::mt19937 rng(GetParam());
    std::string t = random_text(rng, 4 * 2 * n, 0);
    readers rd(t, n);
    analysis_stream *a = rd.a, *b = rd.b;
    frame_parse *p = rd.p;
    ASSERT_NE(p, nullptr);
    std::vector<float> amp_a(n), freq_a(n), amp(n), freq(n), amp_p(n), freq_p(n);
    auto peek = [&] {
        int got;
        while ((got = frame_parse_peek(p, amp_p.data(), freq_p.data(), n)) == 0)
            std::this_thread::yield();
        return got;
    };
    ASSERT_EQ(analysis_stream_read_frame(a, amp_a.data(), freq_a.data(), n), 1);
    ASSERT_EQ(frame_parse_read(p, b, amp.data(), freq.data(), n), 1);
    ASSERT_EQ(frame_parse_ahead(p, b, n, 1), 1);
    // Frame 2 is whole, so this comes once the workers get a core.
    ASSERT_EQ(queue_when_converted(p, b, n, std::chrono::seconds(20)), 1) << "frame 3 was not handed out";
    EXPECT_EQ(frame_parse_queue(p, b, n), 0) << "two frames after the next one";
    EXPECT_EQ(peek(), 1);
    ASSERT_EQ(analysis_stream_read_frame(a, amp_a.data(), freq_a.data(), n), 1);
    EXPECT_TRUE(same_bits(amp_a, amp_p) && same_bits(freq_a, freq_p)) << "the peek before the read: frame 2";
    ASSERT_EQ(frame_parse_read(p, b, amp.data(), freq.data(), n), 1);
    EXPECT_TRUE(same_bits(amp_a, amp) && same_bits(freq_a, freq)) << "frame 2";
    EXPECT_EQ(peek(), -2) << "frame 3 shown before its hand-out";
    ASSERT_EQ(frame_parse_ahead(p, b, n, 1), 1);
    EXPECT_EQ(peek(), 1);
    ASSERT_EQ(analysis_stream_read_frame(a, amp_a.data(), freq_a.data(), n), 1);
    EXPECT_TRUE(same_bits(amp_a, amp_p) && same_bits(freq_a, freq_p)) << "the peek after the hand-out: frame 3";
    ASSERT_EQ(frame_parse_read(p, b, amp.data(), freq.data(), n), 1);
    EXPECT_TRUE(same_bits(amp_a, amp) && same_bits(freq_a, freq)) << "frame 3";
}

INSTANTIATE_TEST_SUITE_P(Workers, FrameParse, ::testing::Values(1, 3, 8));

}  // namespace
