// The read-ahead: the reader gets exactly the file's bytes through it, with
// every read and every refill ending anywhere in a number or a frame; bangs
// replay the kept head from memory; the thread stops cleanly mid-read; and a
// file that changes while it is read reads as the disk holds it.
#include <fcntl.h>
#include <limits.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "file/analysis_reader.h"
#include "file/analysis_stream.h"
#include "fixture.h"
#include "test_env.h"
#include "file/read_ahead.h"
#include "synth/render_ahead.h"

namespace {

#ifdef KESTRIN_TEST_QUICK
const int kScale = 4;
#else
const int kScale = 1;
#endif

struct temp_file {
    std::string path;
    int fd = -1;
    explicit temp_file(const std::string &text)
    {
        char tmpl[] = "/tmp/kestrin-ahead-XXXXXX";
        fd = mkstemp(tmpl);
        path = tmpl;
        write_all(text);
    }
    ~temp_file()
    {
        close(fd);
        unlink(path.c_str());
    }
    void write_all(const std::string &text) const
    {
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
};

// Every number the reader takes, as bits, until the first that fails.
std::vector<uint64_t> numbers(analysis_stream *r, size_t most = SIZE_MAX)
{
    std::vector<uint64_t> out;
    double d;
    while (out.size() < most && analysis_stream_read_number(r, &d)) {
        uint64_t u;
        memcpy(&u, &d, sizeof u);
        out.push_back(u);
    }
    return out;
}

std::vector<uint64_t> with_fscanf(const std::string &text)
{
    FILE *f = fmemopen((void *)text.data(), text.size(), "r");
    std::vector<uint64_t> out;
    double d;
    while (fscanf(f, "%lf", &d) == 1) {
        uint64_t u;
        memcpy(&u, &d, sizeof u);
        out.push_back(u);
    }
    fclose(f);
    return out;
}

std::string take_all(read_ahead *ra)
{
    std::string s;
    char buf[7];
    size_t n;
    while ((n = read_ahead_take(ra, buf, sizeof buf)) > 0)
        s.append(buf, n);
    return s;
}

// Numbers of every kind the reader meets, some long, ending in a token
// that is not one.
std::string mixed_text(unsigned seed, int count)
{
    std::mt19937 rng(seed);
    const char *forms[] = {"-1.25e-3", "0x1.8p+4", "infinity", "-nan", "1e", "+.5", "7.",
                           "2.2250738585072011e-308", "9007199254740993", "0X1P-2", "1e+"};
    std::string t;
    char b[64];
    for (int i = 0; i < count; i++) {
        int kind = (int)(rng() % 10);
        if (kind < 6)
            snprintf(b, sizeof b, "%.9g", (double)(rng() % 2000000) / 97.0 - 9000.0);
        else if (kind < 9)
            snprintf(b, sizeof b, "%s", forms[rng() % (sizeof forms / sizeof forms[0])]);
        else
            snprintf(b, sizeof b, "%s", std::string(40, '3').c_str());
        t += b;
        t += (const char *[]){" ", "\n", "\t", "  ", "\r\n"}[rng() % 5];
    }
    return t + "end";
}

struct sizes_case {
    size_t head, ring, read;
};

std::vector<sizes_case> edge_sizes()
{
    std::vector<sizes_case> v;
    for (size_t read : {1, 2, 3, 7})
        for (size_t head : {1, 5, 13})
            for (size_t ring : {read, 2 * read + 3, (size_t)64})
                v.push_back({head, ring, read});
    return v;
}

}  // namespace

// The same numbers as fscanf, bit for bit, whatever the head, the ring and
// the reads; and again after restarts from the head, from the ring and from
// the end of the file.
TEST(ReadAhead, NumbersMatchFscanfAtEveryEdge)
{
    std::string text = mixed_text(1, 200 / kScale);
    temp_file file(text);
    std::vector<uint64_t> want = with_fscanf(text);
    ASSERT_GT(want.size(), 100u / kScale);
    analysis_stream *r = analysis_stream_new();
    for (const sizes_case &c : edge_sizes()) {
        read_ahead_sizes s = {c.head, c.ring, c.read, 0, nullptr, 0, 0, 0};
        read_ahead *ra = read_ahead_new(file.fd, 0, &s);
        ASSERT_NE(ra, nullptr);
        analysis_stream_attach(r, ra);
        std::string where = "head " + std::to_string(c.head) + ", ring " + std::to_string(c.ring) +
                            ", read " + std::to_string(c.read);
        ASSERT_EQ(numbers(r), want) << where;
        for (size_t part : {(size_t)1, want.size() / 2, want.size()}) {
            read_ahead_restart(ra);
            analysis_stream_attach(r, ra);
            std::vector<uint64_t> some = numbers(r, part);
            ASSERT_EQ(some, std::vector<uint64_t>(want.begin(), want.begin() + part)) << where;
        }
        read_ahead_restart(ra);
        analysis_stream_attach(r, ra);
        ASSERT_EQ(numbers(r), want) << where << ", after restarts";
        read_ahead_free(ra);
    }
    analysis_stream_free(r);
}

// Frames as the fscanf reader reads them, ending at the same frame, with a
// frame's numbers cut by reads at every offset; from an offset, as after the header.
TEST(ReadAhead, FramesMatchTheFscanfReader)
{
    const int32_t n = 5;
    std::string header = "12 3\n";
    std::string text = header + mixed_text(2, 120 / kScale);
    temp_file file(text);
    analysis_stream *r = analysis_stream_new();
    for (const sizes_case &c : edge_sizes()) {
        read_ahead_sizes s = {c.head, c.ring, c.read, 0, nullptr, 0, 0, 0};
        read_ahead *ra = read_ahead_new(file.fd, header.size(), &s);
        ASSERT_NE(ra, nullptr);
        analysis_stream_attach(r, ra);
        FILE *f = fmemopen((void *)text.data(), text.size(), "r");
        analysis_skip_header(f);
        float a1[n], f1[n], a2[n], f2[n];
        for (int frame = 0;; frame++) {
            int want = analysis_read_frame(f, a1, f1, n);
            ASSERT_EQ(analysis_stream_read_frame(r, a2, f2, n), want) << "frame " << frame;
            if (!want)
                break;
            ASSERT_EQ(memcmp(a1, a2, sizeof a1), 0) << "frame " << frame;
            ASSERT_EQ(memcmp(f1, f2, sizeof f1), 0) << "frame " << frame;
        }
        fclose(f);
        read_ahead_free(ra);
    }
    analysis_stream_free(r);
}

namespace {

// A disk whose reads wait until the test lets them go.
std::atomic<int> gate_open{1}, reads_started{0};
long gated_read(int fd, void *buf, size_t n)
{
    reads_started++;
    while (!gate_open.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return (long)read(fd, buf, n);
}

// A disk whose reads from the stuck_from-th on (counting from 0) wait until
// the test lets them go.
std::atomic<int> stuck_from{INT_MAX};
long stalling_read(int fd, void *buf, size_t n)
{
    int i = reads_started++;
    while (i >= stuck_from.load() && !gate_open.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return (long)read(fd, buf, n);
}

// A slow disk: every read takes 5 ms.
long slow_read(int fd, void *buf, size_t n)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return (long)read(fd, buf, n);
}

}  // namespace

// A restart needs no read: the head comes from memory while the disk is stuck.
// A take past the head then waits, once, for exactly the bytes it needs.
TEST(ReadAhead, RestartsFromMemoryAndCountsWaits)
{
    std::string text;
    for (int i = 0; i < 4000; i++)
        text += std::to_string(i) + " ";
    temp_file file(text);
    read_ahead_sizes s = {1000, 64 * 1024, 100, 0, gated_read, 0, 0, 0};
    read_ahead *ra = read_ahead_new(file.fd, 0, &s);
    ASSERT_NE(ra, nullptr);
    EXPECT_EQ(take_all(ra), text);

    gate_open = 0;
    read_ahead_restart(ra);
    char buf[1000];
    ASSERT_EQ(read_ahead_take(ra, buf, sizeof buf), 1000u);
    EXPECT_EQ(std::string(buf, 1000), text.substr(0, 1000));
    uint64_t before = read_ahead_waits(ra);
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        gate_open = 1;
    });
    size_t got = read_ahead_take(ra, buf, sizeof buf);
    opener.join();
    ASSERT_GT(got, 0u);
    EXPECT_EQ(std::string(buf, got), text.substr(1000, got));
    EXPECT_EQ(read_ahead_waits(ra), before + 1);
    read_ahead_free(ra);
}

// Freed while its thread is inside a read that does not return: the free
// returns at once, the caller may close its descriptor, and the thread lets
// go of everything when the read does return (ASan and TSan builds check
// the rest).
TEST(ReadAhead, FreedWhileTheThreadIsMidRead)
{
    std::string text(300000, '1');
    temp_file file(text);
    for (int round = 0; round < 9; round++) {
        // Stuck in the head's read, or in the ring's first or second.
        gate_open = 0;
        reads_started = 0;
        stuck_from = round % 3;
        read_ahead_sizes s = {1000, 100000, 1000, 0, stalling_read, 0, 0, 0};
        read_ahead *ra = read_ahead_new(file.fd, 0, &s);
        ASSERT_NE(ra, nullptr);
        char buf[100];
        if (stuck_from > 0) {
            ASSERT_EQ(read_ahead_take(ra, buf, sizeof buf), sizeof buf);  // the head is there
        }
        while (reads_started.load() <= stuck_from.load())
            std::this_thread::yield();
        read_ahead_free(ra);
        EXPECT_EQ(gate_open.load(), 0) << "the free waited for the read";
        EXPECT_NE(fcntl(file.fd, F_GETFD), -1);
        gate_open = 1;
    }
    stuck_from = INT_MAX;
    // And with a slow disk, at any moment of a play.
    for (int round = 0; round < 10; round++) {
        read_ahead_sizes s = {1000, 100000, 20000, 0, slow_read, 0, 0, 0};
        read_ahead *ra = read_ahead_new(file.fd, 0, &s);
        char buf[4096];
        for (int i = 0; i < round * 3; i++)
            read_ahead_take(ra, buf, sizeof buf);
        read_ahead_free(ra);
    }
}

// The kept head is the file as it was at open; past it, each play reads the
// disk as it is then, and the file ends where a read first finds nothing.
TEST(ReadAhead, FileThatShrinksOrGrows)
{
    std::string text;
    for (int i = 0; i < 200; i++)
        text += std::to_string(1000 + i) + " ";
    temp_file file(text);
    read_ahead_sizes s = {50, 64, 16, 0, nullptr, 0, 0, 0};
    read_ahead *ra = read_ahead_new(file.fd, 0, &s);
    ASSERT_EQ(take_all(ra), text);

    std::string changed = "X" + text.substr(1, 299);
    file.write_all(changed);  // shorter, and its head overwritten
    read_ahead_restart(ra);
    EXPECT_EQ(take_all(ra), text.substr(0, 50) + changed.substr(50));

    std::string grown = changed + "more frames ";
    file.write_all(grown);
    read_ahead_restart(ra);
    EXPECT_EQ(take_all(ra), text.substr(0, 50) + grown.substr(50));

    // Shrunk while being read: the bytes read so far, then the end.
    file.write_all(text);
    read_ahead_restart(ra);
    std::string got;
    char buf[10];
    got.append(buf, read_ahead_take(ra, buf, 10));
    ASSERT_EQ(truncate(file.path.c_str(), 60), 0);
    got += take_all(ra);
    EXPECT_EQ(got.substr(0, 60), text.substr(0, 60));
    EXPECT_LE(got.size(), text.size());
    EXPECT_EQ(got, text.substr(0, got.size()));
    read_ahead_free(ra);

    // A file that ends within the head is read once and never changes.
    temp_file small("1 2 3");
    ra = read_ahead_new(small.fd, 0, &s);
    EXPECT_EQ(take_all(ra), "1 2 3");
    small.write_all("4 5 6 7 8");
    read_ahead_restart(ra);
    EXPECT_EQ(take_all(ra), "1 2 3");
    read_ahead_free(ra);
}

// The object: opening, playing, banging and deleting, with nothing left
// behind: no thread (ThreadSanitizer and the joins) and no descriptor.
TEST_F(KestrinTest, OpenBangAndDeleteLeaveNoDescriptor)
{
    std::string text = "1024 4\n";
    for (int f = 0; f < 300; f++) {
        for (int k = 0; k < 511; k++)
            text += k % 9 ? "0 " : "0.01 ";
        for (int k = 0; k < 511; k++)
            text += std::to_string(100 + k) + " ";
        text += "\n";
    }
    std::string path = write_file("big.txt", text);
    auto fds = [] {
        int n = 0;
        for (int fd = 0; fd < 1024; fd++)
            n += fcntl(fd, F_GETFD) != -1;
        return n;
    };
    int before = fds();
    for (int round = 0; round < 5; round++) {
        open(path);
        ASSERT_NE(x->x_disk, nullptr);
        bang();
        render(256 * 40 * round);
        bang();
        render(64);
        open(path);
        bang();
        render(256 * 10);
        stub::destroy(x);
        x = stub::create();
    }
    // Each thread closes its copy of the descriptor as it ends, just after.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fds() != before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(fds(), before);
}

// Made with the disk stuck, the read-ahead returns at once; in no-wait mode
// takes return nothing and the bytes are not ready; once the reads go on,
// readiness counts whole tokens only, and the end of the file makes any
// count ready.
TEST(ReadAhead, NoWaitModeTakesOnlyWhatIsThere)
{
    std::string text;
    for (int i = 0; i < 3000; i++)
        text += std::to_string(i) + (i % 10 == 9 ? "\n" : " ");
    temp_file file(text);
    gate_open = 0;
    reads_started = 0;
    read_ahead_sizes s = {100, 4096, 64, 0, gated_read, 0, 0, 0};
    read_ahead *ra = read_ahead_new(file.fd, 0, &s);
    ASSERT_NE(ra, nullptr);
    read_ahead_set_no_wait(ra, 1);
    char buf[64];
    EXPECT_EQ(read_ahead_take(ra, buf, sizeof buf), 0u);
    EXPECT_FALSE(read_ahead_ready(ra, 1));
    while (reads_started.load() == 0)
        std::this_thread::yield();
    gate_open = 1;
    // Token i ends at the space after it; with no-wait takes, what is ready is
    // always there in full.
    std::string got;
    for (uint64_t tokens = 1; tokens <= 3000; tokens++) {
        while (!read_ahead_ready(ra, tokens))
            std::this_thread::yield();
        size_t end = 0;
        for (uint64_t t = 0; t < tokens; t++)
            end = text.find_first_of(" \n", text.find_first_not_of(" \n", end)) + 1;
        while (got.size() < end) {
            size_t n = read_ahead_take(ra, buf, end - got.size() < sizeof buf ? end - got.size() : sizeof buf);
            ASSERT_GT(n, 0u) << "token " << tokens << " was ready but its bytes were not";
            got.append(buf, n);
        }
    }
    EXPECT_EQ(got, text);
    EXPECT_TRUE(read_ahead_ready(ra, 1000000));  // the end of the file
    EXPECT_EQ(read_ahead_take(ra, buf, sizeof buf), 0u);
    EXPECT_EQ(read_ahead_waits(ra), 0u);
    read_ahead_free(ra);
}

// The object never waiting: a frame whose bytes are late is held (silence
// before the first), counted, and the play goes on when they come, sample
// for sample the play of an object that waited, with the held frames frozen
// (speed 0) or, before the first frame, silent; with the pool off and forced
// on (frames parsed and rendered ahead by the workers), and the disk stuck
// from the head's read on or from the ring's first. When the bytes come in
// the middle of a held frame, the workers make frame 1 ahead from it, and
// the start that reads frame 1 takes what they made.
TEST_F(KestrinTest, LateFramesAreHeldAndThePlayGoesOn)
{
    // Frames of about 3.5 KB; the head's one read of 5000 bytes ends inside the
    // second, whose text there is more than a piece for the workers.
    const int window = 512, hop = 128, n = window / 2 - 1, nframes = 40;
    std::string header = std::to_string(window) + " 4\n", text = header;
    for (int f = 0; f < nframes; f++) {
        for (int k = 0; k < n; k++)
            text += std::to_string(0.001 + 0.0001 * ((f + k) % 5)) + " ";
        for (int k = 0; k < n; k++)
            text += std::to_string(200 + 31 * k + f) + " ";
        text += "\n";
    }
    std::string path = write_file("a.txt", text);
    struct {
        const char *threads;
        int stuck_from;
        bool mid_frame;  // the disk comes back halfway through a frame
        bool pause;      // the workers convert each frame handed out before the next block
    } cases[] = {{"0", 0, false, false}, {"0", 1, false, false}, {"4", 0, false, false},
                 {"4", 1, false, false}, {"4", 0, true, false},
                 // Stuck where the next frame is whole and the one after it
                 // is not: that one is not handed out early, in part.
                 {"4", 4, false, true}, {"4", 5, false, true}, {"4", 6, false, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::string("KESTRIN_THREADS=") + c.threads + ", stuck from read " +
                     std::to_string(c.stuck_from) + (c.mid_frame ? ", back mid-frame" : ""));
        test_setenv("KESTRIN_THREADS", c.threads);
        stub::destroy(x);
        x = stub::create();
        kestrin_disk_waits = 0;
        open(path);
        ASSERT_EQ(x->x_nowait, 1);
        // Its read-ahead swapped for one on a disk that sticks, with a ring
        // that holds the whole file.
        read_ahead_free(x->x_disk);
        gate_open = 0;
        reads_started = 0;
        stuck_from = c.stuck_from;
        read_ahead_sizes s = {200, 1 << 20, 5000, 0, stalling_read, 0, 0, 0};
        int fd = ::open(path.c_str(), O_RDONLY);
        x->x_disk = read_ahead_new(fd, header.size(), &s);
        ::close(fd);
        read_ahead_set_no_wait(x->x_disk, 1);
        if (c.stuck_from > 0) {
            while (!read_ahead_ready(x->x_disk, 1))  // the head is in
                std::this_thread::yield();
        }
        bang();
        // Four blocks a frame, so that the next frame is handed out mid-frame; which were held.
        std::vector<float> out;
        std::vector<bool> held;
        int64_t made_at_frame_one = -1;
        for (int f = 0; f < nframes + 12; f++) {
            uint64_t before = x->x_held;
            int64_t made = render_ahead_made(x->x_ahead);
            std::vector<float> b = render(c.mid_frame || c.pause ? hop / 2 : 0, 32);
            if (c.pause)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (f == 10) {
                gate_open = 1;  // returned so far: nothing waited
                while (!read_ahead_ready(x->x_disk, ~0ull))
                    std::this_thread::yield();
            }
            std::vector<float> rest = render(hop - (int)b.size(), 32);
            if (c.mid_frame && f == 10) {
                // The next block handed frame 1 out: the workers finish it.
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!render_ahead_next_made(x->x_ahead) && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            b.insert(b.end(), rest.begin(), rest.end());
            out.insert(out.end(), b.begin(), b.end());
            held.push_back(x->x_held > before);
            if (f == 11)
                made_at_frame_one = render_ahead_made(x->x_ahead) - made;
        }
        if (c.mid_frame) {
            ASSERT_TRUE(held[10] && !held[11]);
            EXPECT_EQ(made_at_frame_one, 1) << "frame 1 was not taken from the workers";
        }
        EXPECT_GT(x->x_held, 0u);
        EXPECT_EQ(read_ahead_waits(x->x_disk), 0u);

        // The same through an object that waits, frozen where the other held.
        t_kestrin *late = x;
        x = stub::create();
        kestrin_disk_waits = 1;
        open(path);
        bang();
        std::vector<float> want;
        bool started = false;
        for (size_t f = 0; f < held.size(); f++) {
            if (held[f] && !started) {
                want.insert(want.end(), hop, 0.0f);
                continue;
            }
            started = true;
            kestrin_ft2(x, held[f] ? 0.0f : 1.0f);
            std::vector<float> b = render(hop, 32);
            want.insert(want.end(), b.begin(), b.end());
        }
        EXPECT_EQ(out, want);
        stub::destroy(late);
    }
    test_unsetenv("KESTRIN_THREADS");
}

// The ring holds no more than the file past the head (but the head's frames
// and a read, should the file grow), none for a file within the head, and
// the default for a large file.
TEST(ReadAhead, RingNoLargerThanTheFile)
{
    struct {
        size_t file_bytes, ring;
    } cases[] = {{1000, 900}, {50, 0}, {120, 164}, {20u << 20, 1u << 20}};
    for (auto &c : cases) {
        temp_file file(std::string(c.file_bytes < 4096 ? c.file_bytes : 0, '7'));
        if (c.file_bytes >= 4096) {
            ASSERT_EQ(truncate(file.path.c_str(), (off_t)c.file_bytes), 0);  // sparse
        }
        read_ahead_sizes s = {100, 0, 64, 0, nullptr, 0, 0, 0};
        read_ahead *ra = read_ahead_new(file.fd, 0, &s);
        char b[1];
        read_ahead_take(ra, b, 1);  // the head is in
        EXPECT_EQ(read_ahead_ring_size(ra), c.ring) << c.file_bytes << " bytes";
        read_ahead_free(ra);
    }
}

namespace {

// A read-ahead sized as the object sizes one for frames of n partials and
// this hop at 44.1 kHz, in no-wait mode, as in a real-time Pd.
read_ahead *object_read_ahead(int fd, size_t start, int n, int hop)
{
    read_ahead_sizes s = {};
    s.frame_tokens = 2 * (size_t)n;
    s.frames_per_second = 44100.0 / hop;
    s.squeeze = 1;
    read_ahead *ra = read_ahead_new(fd, start, &s);
    if (ra)
        read_ahead_set_no_wait(ra, 1);
    return ra;
}

}  // namespace

// Files shaped past the caps play, in no-wait mode with every frame held
// until it is ready (as the object holds them), frame by frame as the fscanf
// reader reads them and stop at the same frame, with a few MB of head and
// ring: white space after the header and between frames (squeezed away),
// NUL bytes or text after the frames (the reader stops at the first), a
// frame cut short, and a word longer than the ring (read by waiting).
TEST(ReadAhead, PaddedFilesPlayExactlyWithinTheCaps)
{
    const int32_t n = 4;
    const std::string header = "8 2\n";
    std::vector<std::string> frame(6);
    for (size_t i = 0; i < frame.size(); i++)
        for (int k = 0; k < 2 * n; k++)
            frame[i] += std::to_string(i * 10 + k * 0.25 + 1) + (k == 2 * n - 1 ? "\n" : " ");
    auto join = [&](const std::string &between) {
        std::string t;
        for (const std::string &f : frame)
            t += f + between;
        return t;
    };
    std::string padded = join(""), spaced = join(std::string(3 << 20, ' ') + "\n\t");
    std::string long_word = frame[0] + frame[1] + std::string(3 << 20, '0') + "1.5 " + frame[2];
    std::string cut = join("");
    cut.resize(cut.size() - 9);
    struct {
        const char *name;
        std::string text;
        size_t nul_bytes;
        bool may_wait;
        size_t most;  // of head and ring
    } cases[] = {
        {"spaces after the header", std::string(6 << 20, ' ') + padded, 0, false, 1 << 20},
        {"spaces between frames", spaced, 0, false, 1 << 20},
        {"NUL bytes after the frames", padded, 20u << 20, false, 1 << 20},
        {"text after the frames", padded + "1 2 3 stop" + std::string(6 << 20, '7'), 0, false, 1 << 20},
        {"a frame cut short", cut, 0, false, 1 << 20},
        {"a word longer than the ring", long_word, 0, true, 5 << 20},
    };
    analysis_stream *r = analysis_stream_new();
    for (auto &c : cases) {
        temp_file file(header + c.text);
        if (c.nul_bytes) {
            ASSERT_EQ(truncate(file.path.c_str(), (off_t)(header.size() + c.text.size() + c.nul_bytes)), 0);
        }
        read_ahead *ra = object_read_ahead(file.fd, header.size(), n, 256);
        ASSERT_NE(ra, nullptr);
        analysis_stream_attach(r, ra);
        FILE *f = fopen(file.path.c_str(), "rb");
        analysis_skip_header(f);
        float a1[n], f1[n], a2[n], f2[n];
        for (int k = 0;; k++) {
            auto start = std::chrono::steady_clock::now();
            while (!read_ahead_ready(ra, (uint64_t)(k + 1) * 2 * n)) {
                ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
                    << c.name << ": frame " << k << " never ready";
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            int want = analysis_read_frame(f, a1, f1, n);
            ASSERT_EQ(analysis_stream_read_frame(r, a2, f2, n), want) << c.name << ": frame " << k;
            if (!want)
                break;
            ASSERT_EQ(memcmp(a1, a2, sizeof a1), 0) << c.name << ": frame " << k;
            ASSERT_EQ(memcmp(f1, f2, sizeof f1), 0) << c.name << ": frame " << k;
        }
        EXPECT_LE(read_ahead_head_size(ra) + read_ahead_ring_size(ra), c.most) << c.name;
        if (!c.may_wait) {
            EXPECT_EQ(read_ahead_waits(ra), 0u) << c.name;
        }
        fclose(f);
        read_ahead_free(ra);
    }
    analysis_stream_free(r);
}

// A file of large frames whose first ones are silence written as "0" (an
// eighth of the bytes of the later ones, which the head measures) plays
// its later frames in no-wait mode without waiting: the ring has room for a
// frame of typical text however short the first ones are.
TEST(ReadAhead, ShortFirstFramesLeaveRoomForLongerOnes)
{
    const int32_t n = 16384;
    const std::string header = "32768 1\n";
    std::string text;
    char b[32];
    for (int frame = 0; frame < 5; frame++)
        for (int k = 0; k < 2 * n; k++) {
            if (frame < 2) {
                text += "0 ";
            } else {
                snprintf(b, sizeof b, "%.9g ", 1000.0 + k / 7.0 + frame);
                text += b;
            }
        }
    temp_file file(header + text);
    read_ahead *ra = object_read_ahead(file.fd, header.size(), n, 32768);
    ASSERT_NE(ra, nullptr);
    analysis_stream *r = analysis_stream_new();
    analysis_stream_attach(r, ra);
    FILE *f = fopen(file.path.c_str(), "rb");
    analysis_skip_header(f);
    std::vector<float> a1(n), f1(n), a2(n), f2(n);
    for (int k = 0; k < 5; k++) {
        auto start = std::chrono::steady_clock::now();
        while (!read_ahead_ready(ra, (uint64_t)(k + 1) * 2 * n)) {
            ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "frame " << k;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ASSERT_EQ(analysis_read_frame(f, a1.data(), f1.data(), n), 1);
        ASSERT_EQ(analysis_stream_read_frame(r, a2.data(), f2.data(), n), 1) << "frame " << k;
        ASSERT_EQ(a1, a2) << "frame " << k;
        ASSERT_EQ(f1, f2) << "frame " << k;
    }
    EXPECT_EQ(read_ahead_waits(ra), 0u);
    fclose(f);
    read_ahead_free(ra);
    analysis_stream_free(r);
}
