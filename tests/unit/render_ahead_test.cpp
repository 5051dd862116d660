// Groups rendered ahead by the workers, taken from the record directly: a
// frame published in the middle, as a block does when every slot was held at
// its start, gives the kernel's samples from there on, whether the workers
// or the caller render them.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "test_env.h"
#include "synth/bank_kernel.h"
#include "synth/render_ahead.h"
#include "runtime/worker_pool.h"
#include "synth/sine_table.h"

namespace {

// The table as the object pads it: one entry before, two after.
std::vector<float> padded_table()
{
    std::vector<float> padded(1 + KESTRIN_SINE_TABLE_SIZE + 2);
    memcpy(padded.data() + 1, kestrin_sine_table, sizeof kestrin_sine_table);
    padded[0] = kestrin_sine_table[KESTRIN_SINE_TABLE_SIZE - 1];
    padded[KESTRIN_SINE_TABLE_SIZE + 1] = kestrin_sine_table[0];
    padded[KESTRIN_SINE_TABLE_SIZE + 2] = kestrin_sine_table[1];
    return padded;
}

// Until a woken worker is up (or long enough that none was woken), then until
// all three sleep again: they have done all the work within reach. Sleeps
// rather than a fixed pause, since on a loaded machine the workers (at a
// lower priority) may not run for many milliseconds.
void settle_workers()
{
    auto start = std::chrono::steady_clock::now();
    auto since = [&] { return std::chrono::steady_clock::now() - start; };
    while (worker_pool_asleep() == 3 && since() < std::chrono::seconds(2))
        std::this_thread::yield();
    while (worker_pool_asleep() < 3 && since() < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A frame of n partials, all sounding, each at its own phase and rate.
struct dense_frame {
    std::vector<float> prevamp, amp, phase, incr;
    std::vector<int32_t> active;
    explicit dense_frame(int32_t n) : prevamp(n, 0.5f), amp(n, 0.25f), phase(n), incr(n), active(n)
    {
        for (int32_t k = 0; k < n; k++) {
            phase[k] = (float)(37 * k % 1024);
            incr[k] = 1.5f + (float)(k % 200);
            active[k] = k;
        }
    }
    bank_run run(const float *table, int32_t framelen)
    {
        return bank_run{table, prevamp.data(), amp.data(), phase.data(), incr.data(),
                        active.data(), (int32_t)active.size(), framelen};
    }
};

TEST(RenderAhead, FramesPublishedLateGiveTheKernelsSamplesFromThere)
{
    test_setenv("KESTRIN_THREADS", "3");
    std::vector<float> padded = padded_table();
    const float *table = padded.data() + 1;

    // 300 partials, every third one silent and left out.
    const int32_t n = 300, framelen = 1000;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> prevamp(n), amp(n), phase(n), incr(n);
    std::vector<int32_t> active;
    for (int32_t k = 0; k < n; k++) {
        prevamp[k] = k % 3 ? u(rng) : 0.0f;
        amp[k] = k % 3 ? u(rng) : 0.0f;
        phase[k] = 1024.0f * u(rng);
        incr[k] = 40.0f * u(rng);
        if (k % 3)
            active.push_back(k);
    }
    bank_run run{table, prevamp.data(), amp.data(), phase.data(), incr.data(),
                 active.data(), (int32_t)active.size(), framelen};

    render_ahead *r = render_ahead_new(n, table);
    ASSERT_NE(r, nullptr);
    uint32_t frame = 0;
    for (int32_t from : {0, 1, 37, 256, 990}) {
        frame++;
        // A worker held up by the machine may still count in every slot, as
        // it finishes a group of an earlier frame: a block tries again at
        // its next one, and so does this.
        int published = 0;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !(published = render_ahead_publish(r, &run, bank_render_portable, frame, from)) &&
             std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(published, 1) << from;
        settle_workers();  // the workers get ahead
        std::vector<float> want(framelen - from), got(framelen - from);
        bank_render_portable(&run, want.data(), from, framelen - from);
        for (int32_t count = from; count < framelen;) {
            int32_t len = framelen - count < 64 ? framelen - count : 64;
            for (int32_t i = 0; i < len;) {
                int32_t m = render_ahead_take(r, frame, got.data() + (count - from) + i, count + i, len - i);
                if (m < 0) {
                    m = -m;
                    bank_render_portable(&run, got.data() + (count - from) + i, count + i, m);
                }
                i += m;
            }
            count += len;
            render_ahead_played(r, frame, count);
        }
        EXPECT_EQ(memcmp(want.data(), got.data(), want.size() * sizeof(float)), 0) << "from " << from;
    }
    EXPECT_GT(render_ahead_copied(r), 0) << "no group came from the workers";
    EXPECT_EQ(render_ahead_late_publishes(r), 4);
    render_ahead_free(r);
    test_unsetenv("KESTRIN_THREADS");
}

// A frame of more groups than the ring: the workers render the first ring's
// worth and sleep; as the frame plays on, its last few groups come within
// reach, and the workers are woken for them too. The ring is longer at a
// frame of more partials.
TEST(RenderAhead, WorkersAreWokenForAFramesLastGroups)
{
    test_setenv("KESTRIN_THREADS", "3");
    std::vector<float> padded = padded_table();
    const float *table = padded.data() + 1;
    for (int32_t n : {2000, 4096}) {
        dense_frame d(n);
        render_ahead *r = render_ahead_new(n, table);
        ASSERT_NE(r, nullptr);
        const int32_t lead = render_ahead_lead(r);
        const int32_t framelen = lead + 8 * RENDER_AHEAD_GROUP;  // 8 groups past the ring
        bank_run run = d.run(table, framelen);
        ASSERT_EQ(render_ahead_publish(r, &run, bank_render_portable, 1, 0), 1);
        settle_workers();
        std::vector<float> want(framelen), got(framelen);
        bank_render_portable(&run, want.data(), 0, framelen);
        int32_t count = 0;
        int from_workers = 1;
        auto take = [&](int32_t upto) {
            while (count < upto) {
                int32_t m = render_ahead_take(r, 1, got.data() + count, count, upto - count);
                if (m < 0) {
                    from_workers = 0;
                    m = -m;
                    bank_render_portable(&run, got.data() + count, count, m);
                }
                count += m;
            }
        };
        // The first 8 groups played: the rest of the frame is within reach.
        take(8 * RENDER_AHEAD_GROUP);
        render_ahead_played(r, 1, count);
        settle_workers();
        take(framelen);
        EXPECT_EQ(from_workers, 1) << "a group was left to the caller, n " << n;
        EXPECT_EQ(memcmp(want.data(), got.data(), framelen * sizeof(float)), 0) << n;
        render_ahead_free(r);
    }
    test_unsetenv("KESTRIN_THREADS");
}

// Offline, a wait for a group a worker is writing renders the frame's later
// groups, from its last down, with the kernel's samples: the worker, held in
// its group until they are all done, finds the next one started and drops it,
// and every later group is copied.
std::atomic<int> held_inside{0}, held_release{0}, held_lent{0};
std::thread::id held_caller;

void held_kernel(const bank_run *run, float *out, int32_t count, int32_t len)
{
    if (std::this_thread::get_id() != held_caller) {
        held_inside.store(1);
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !held_release.load() && std::chrono::steady_clock::now() < until;)
            std::this_thread::yield();
    } else {
        held_lent++;
    }
    bank_render_portable(run, out, count, len);
}

TEST(RenderAhead, AWaitOfflineRendersLaterGroups)
{
    test_setenv("KESTRIN_THREADS", "1");
    std::vector<float> padded = padded_table();
    const float *table = padded.data() + 1;
    const int32_t n = 300, framelen = 20 * RENDER_AHEAD_GROUP + 5;  // a short last group
    dense_frame d(n);
    bank_run run = d.run(table, framelen);
    render_ahead *r = render_ahead_new(n, table);
    ASSERT_NE(r, nullptr);
    render_ahead_offline(r, 1);
    held_caller = std::this_thread::get_id();
    ASSERT_EQ(render_ahead_publish(r, &run, held_kernel, 1, 0), 1);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !held_inside.load() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(held_inside.load(), 1) << "the worker never took the first group";

    std::vector<float> want(framelen), got(framelen);
    bank_render_portable(&run, want.data(), 0, framelen);
    // The first group: the wait renders all the others, then the worker goes on.
    int32_t m = render_ahead_take(r, 1, got.data(), 0, framelen);
    EXPECT_EQ(render_ahead_lent(r), framelen / RENDER_AHEAD_GROUP);
    EXPECT_EQ(held_lent.load(), render_ahead_lent(r));
    held_release.store(1);
    if (m < 0) {
        m = -m;
        bank_render_portable(&run, got.data(), 0, m);
    }
    for (int32_t count = m; count < framelen;) {
        int32_t k = render_ahead_take(r, 1, got.data() + count, count, framelen - count);
        ASSERT_GT(k, 0) << "sample " << count << " was not rendered while waiting";
        count += k;
    }
    EXPECT_EQ(memcmp(want.data(), got.data(), framelen * sizeof(float)), 0);
    render_ahead_free(r);
    test_unsetenv("KESTRIN_THREADS");
}

// The next frame's job while frame 1 plays: when its numbers are never to
// come because the file ends, it makes frame 1 for the restart; when the
// next start has already read them (the job was taken late), it makes
// nothing, rather than frames that start will not take.
TEST(RenderAhead, ALateJobMakesNoFrameOne)
{
    test_setenv("KESTRIN_THREADS", "3");
    std::vector<float> padded = padded_table();
    const float *table = padded.data() + 1;
    const int32_t n = 300;
    std::vector<float> amp(n, 0.5f), phase(n, 3.0f), incr(n, 2.0f), freq(n, 440.0f);
    for (int answer : {-1, -2}) {
        render_ahead *r = render_ahead_new(n, table);
        ASSERT_NE(r, nullptr);
        render_ahead_next in{};
        in.frame = 2;
        in.npartials = n;
        in.framelen = in.nextlen = 256;
        in.tablesize = 1024;
        in.speed = in.pitch = 1.0f;
        in.sr = 44100.0f;
        in.numbers = [](void *ctx, float *, float *, int32_t) { return *(int *)ctx; };
        in.numbers_ctx = &answer;
        render_ahead_speculate(r, &in, amp.data(), phase.data(), incr.data(), freq.data(), bank_render_portable);
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             render_ahead_next_making(r) && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(render_ahead_next_made(r), answer == -1) << "numbers " << answer;
        render_ahead_free(r);
    }
    test_unsetenv("KESTRIN_THREADS");
}

// The workers' lead is about a sample for each partial the record has room
// for, from 2048 samples to 32768 (0.74 s at 44.1 kHz), and follows a grow.
TEST(RenderAhead, LeadFollowsTheFramesPartials)
{
    test_setenv("KESTRIN_THREADS", "1");
    std::vector<float> padded = padded_table();
    struct {
        int32_t npartials, lead;
    } cases[] = {{1, 2048}, {2047, 2048}, {4096, 4096}, {20001, 20000}, {65535, 32768}, {200000, 32768}};
    for (auto c : cases) {
        render_ahead *r = render_ahead_new(c.npartials, padded.data() + 1);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(render_ahead_lead(r), c.lead) << c.npartials;
        ASSERT_EQ(render_ahead_grow(r, 4096), 1);
        EXPECT_EQ(render_ahead_lead(r), 4096) << "grown from " << c.npartials;
        render_ahead_free(r);
    }
    test_unsetenv("KESTRIN_THREADS");
}

}  // namespace
