// The worker pool's life beside the objects: when it is made, that it sleeps
// when idle, and that deleting, reopening and restarting objects while the
// workers still render their groups leaves nothing used after it is freed
// (run under ThreadSanitizer and AddressSanitizer too).
#include <stdlib.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "test_env.h"
#include "fixture.h"
#include "synth/render_ahead.h"
#include "runtime/core_claims.h"
#include "runtime/worker_pool.h"

namespace {

std::string frames(int window, int overlap, int nframes)
{
    int n = window / 2 - 1;
    std::string t = std::to_string(window) + " " + std::to_string(overlap) + "\n";
    for (int f = 0; f < nframes; f++) {
        for (int k = 0; k < n; k++)
            t += std::to_string(0.001 * ((k + f) % 5)), t += ' ';
        for (int k = 0; k < n; k++)
            t += std::to_string(100 + 37 * k), t += ' ';
        t += '\n';
    }
    return t;
}

void perform(t_kestrin *x, int n)
{
    std::vector<t_sample> in(n), out(n);
    t_int w[5] = {0, (t_int)in.data(), (t_int)out.data(), (t_int)n, (t_int)x};
    kestrin_perform(w);
}

// Parked workers once there are `want` of them, or after 10 s.
int parked_within_10s(int want)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (worker_pool_parked() != want && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return worker_pool_parked();
}

class WorkerPool : public KestrinTest {
protected:
    void TearDown() override
    {
        KestrinTest::TearDown();
        test_unsetenv("KESTRIN_THREADS");
    }
};

TEST_F(WorkerPool, MadeForFilesThatPayAndOffWithZero)
{
    struct {
        const char *threads;  // nullptr: unset
        int window;
        bool pool;
        int workers;          // -1: a process alone on the machine, cores - 1
    } cases[] = {
        {nullptr, 1024, true, -1}, {nullptr, 512, false, 0}, {"0", 1024, false, 0},
        {"3", 16, true, 3},       {"1", 1024, true, 1},
    };
    int cores = std::thread::hardware_concurrency();
    for (auto &c : cases) {
        if (c.threads)
            test_setenv("KESTRIN_THREADS", c.threads);
        else
            test_unsetenv("KESTRIN_THREADS");
        open_text(frames(c.window, 4, 2));
        bool pool = c.pool && (c.threads || cores > 1);  // one core: none free for a worker
        EXPECT_EQ(x->x_ahead != nullptr, pool) << (c.threads ? c.threads : "unset") << " " << c.window;
        if (pool) {
            EXPECT_EQ(worker_pool_workers(), c.workers < 0 ? cores - 1 : c.workers);
        }
        stub::destroy(x);
        x = stub::create();
    }
}

TEST_F(WorkerPool, WorkersSleepWhenNothingPlays)
{
    test_setenv("KESTRIN_THREADS", "4");
    open_text(frames(1024, 4, 4));
    bang();
    render(2048);
    ASSERT_NE(x->x_ahead, nullptr);
    EXPECT_EQ(x->x_playing, 0.0f);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (worker_pool_asleep() < 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(worker_pool_asleep(), 4);
}

// Sources removed while workers are inside them, beside others that keep
// the workers busy: removal returns only once no worker is inside, and no
// worker enters afterwards.
TEST_F(WorkerPool, RemovalWaitsForTheWorkersInside)
{
    test_setenv("KESTRIN_THREADS", "4");
    ASSERT_TRUE(worker_pool_acquire());
    struct counted {
        pool_source src;
        std::atomic<int> inside{0}, calls{0}, gone{0}, after{0};
    };
    auto work = [](pool_source *src) {
        counted *c = (counted *)src;
        c->inside.fetch_add(1);
        c->calls.fetch_add(1);
        if (c->gone.load())
            c->after.fetch_add(1);
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < until) {
        }
        c->inside.fetch_sub(1);
        return 1;
    };
    std::vector<counted> others(3);
    for (counted &c : others) {
        c.src.work = work;
        ASSERT_TRUE(worker_pool_add(&c.src));
    }
    for (int round = 0; round < 40; round++) {
        counted c;
        c.src.work = work;
        ASSERT_TRUE(worker_pool_add(&c.src));
        worker_pool_wake(4);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (c.calls.load() < 1 + round % 3 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        worker_pool_remove(&c.src);
        c.gone.store(1);
        EXPECT_EQ(c.inside.load(), 0) << round;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        EXPECT_EQ(c.after.load(), 0) << round;
    }
    for (counted &c : others)
        worker_pool_remove(&c.src);
    worker_pool_release();
}

// Objects with long groups, so that workers are mid-group when their object
// is deleted, reopened on a larger file, banged or restarted by the host.
TEST_F(WorkerPool, ObjectsGoAndChangeWhileWorkersRender)
{
    test_setenv("KESTRIN_THREADS", "8");
    std::string small = write_file("s.txt", frames(2048, 4, 6));
    std::string large = write_file("l.txt", frames(8192, 8, 3));
    std::mt19937 rng(7);
    std::vector<t_kestrin *> objs;
    auto fresh = [&](const std::string &path) {
        t_kestrin *o = stub::create();
        stub::send(o, "open", {stub::sym(path.c_str())});
        stub::send(o, "bang");
        return o;
    };
    for (int i = 0; i < 12; i++)
        objs.push_back(fresh(i % 2 ? small : large));
#ifdef KESTRIN_TEST_QUICK
    const int rounds = 60;
#else
    const int rounds = 300;
#endif
    for (int round = 0; round < rounds; round++) {
        for (t_kestrin *o : objs)
            perform(o, rng() % 2 ? 64 : 37);
        t_kestrin *&o = objs[rng() % objs.size()];
        switch (rng() % 4) {
        case 0:
            stub::destroy(o);
            o = fresh(rng() % 2 ? small : large);
            break;
        case 1:
            stub::send(o, "open", {stub::sym((rng() % 2 ? small : large).c_str())});
            stub::send(o, "bang");
            break;
        case 2:
            stub::send(o, "bang");
            break;
        default:
            perform(o, 64);  // the host may also run the object after a rebuilt graph
            break;
        }
        if (round % 16 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    for (t_kestrin *o : objs) {
        EXPECT_NE(o->x_ahead, nullptr);
        stub::destroy(o);
    }
}

// In real time the pool holds records only for the partials its workers can
// render (beyond one object of any size); an object past that plays on its
// own, and gets them at a later open once others have gone. Offline, or with
// the count set, every object gets them.
TEST_F(WorkerPool, RecordsInRealTimeForWhatTheWorkersRender)
{
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one core: no pool";
    const int window = 32768;  // 16383 partials
    std::string file = write_file("w.txt", frames(window, 4, 1));
    struct {
        const char *threads;
        int offline;
        bool all;
    } cases[] = {{nullptr, 0, false}, {nullptr, 1, true}, {"2", 0, true}};
    // Alone, any size; then nothing past the room.
    test_unsetenv("KESTRIN_THREADS");
    int64_t room = worker_pool_room();
    EXPECT_TRUE(worker_pool_reserve((int32_t)room + 1, 0));
    EXPECT_FALSE(worker_pool_reserve(1, 0));
    EXPECT_TRUE(worker_pool_reserve(1, 1));
    worker_pool_unreserve((int32_t)room + 2);
    for (auto &c : cases) {
        if (c.threads)
            test_setenv("KESTRIN_THREADS", c.threads);
        else
            test_unsetenv("KESTRIN_THREADS");
        kestrin_disk_waits = c.offline;
        stub::send(x, "open", {stub::sym(file.c_str())});
        ASSERT_NE(x->x_ahead, nullptr);
        int fit = (int)(worker_pool_room() / (window / 2 - 1));
        std::vector<t_kestrin *> objs;
        for (int i = 0; i < fit + 1; i++) {
            objs.push_back(stub::create());
            stub::send(objs.back(), "open", {stub::sym(file.c_str())});
        }
        // x and fit - 1 of the others fit.
        for (int i = 0; i < fit + 1; i++) {
            bool pooled = c.all || i < fit - 1;
            EXPECT_EQ(objs[i]->x_ahead != nullptr, pooled) << i << " of " << fit << " " << c.offline;
            EXPECT_EQ(objs[i]->x_parse != nullptr, pooled) << i;
        }
        if (!c.all) {
            // The one past the room plays, without the pool.
            t_kestrin *last = objs.back();
            stub::send(last, "bang");
            perform(last, 64);
            EXPECT_EQ(last->x_playing, 1.0f);
            // Room again once a pooled object has gone (x: with one worker
            // the only one), for one.
            stub::destroy(x);
            x = stub::create();
            stub::send(last, "open", {stub::sym(file.c_str())});
            EXPECT_NE(last->x_ahead, nullptr);
            stub::send(objs[fit - 1], "open", {stub::sym(file.c_str())});
            EXPECT_EQ(objs[fit - 1]->x_ahead, nullptr);
        }
        for (t_kestrin *o : objs)
            stub::destroy(o);
        stub::destroy(x);
        x = stub::create();
    }
    kestrin_disk_waits = 1;
}

// Objects of several Pd instances take the pool up, add their work and give
// it back on their own threads at once: every source is found by the
// workers, and the threads start and stop whole.
struct counted_source {
    pool_source src;
    std::atomic<int> pending{0};
};

int take_one(pool_source *src)
{
    counted_source *c = (counted_source *)src;
    int p = c->pending.load();
    while (p > 0 && !c->pending.compare_exchange_weak(p, p - 1)) {
    }
    return p > 0;
}

TEST_F(WorkerPool, ServesSeveralHostThreadsAtOnce)
{
    test_setenv("KESTRIN_THREADS", "2");
    const int hosts = 6;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int h = 0; h < hosts; h++)
        threads.emplace_back([&] {
            for (int round = 0; round < 40; round++) {
                if (!worker_pool_acquire()) {
                    failures++;
                    return;
                }
                counted_source c;
                c.src.work = take_one;
                if (!worker_pool_add(&c.src))
                    failures++;
                c.pending.store(4);
                worker_pool_wake(2);
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (c.pending.load() > 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                failures += c.pending.load() > 0;  // a source the workers never saw
                worker_pool_remove(&c.src);
                worker_pool_release();
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

#ifndef _WIN32
// A process alone runs workers on every core but its audio thread's; while
// another process holds cores, the ones beyond its share park, and they
// come back when it goes.
TEST_F(WorkerPool, SpareWorkersParkWhileAnotherProcessHoldsCores)
{
    test_unsetenv("KESTRIN_THREADS");
    ASSERT_TRUE(worker_pool_acquire());
    int cores = std::thread::hardware_concurrency();
    int workers = worker_pool_workers(), share = (cores - 1 + 1) / 2;
    EXPECT_EQ(workers, cores - 1);
    // Every worker busy, so that each looks at whether it may run.
    struct busy_source {
        pool_source src;
        std::atomic<int> on{1};
    } busy;
    busy.src.work = [](pool_source *src) {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < until) {
        }
        return ((busy_source *)src)->on.load();
    };
    ASSERT_TRUE(worker_pool_add(&busy.src));
    worker_pool_wake(workers);
    EXPECT_EQ(parked_within_10s(0), 0);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t other = fork();
    if (other == 0) {
        char got = (char)core_claims_take();
        if (write(ready[1], &got, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    char got = 0;
    ASSERT_EQ(read(ready[0], &got, 1), 1);
    EXPECT_EQ(parked_within_10s(workers - share), workers - share);
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    EXPECT_EQ(parked_within_10s(0), 0);
    close(ready[0]);
    close(ready[1]);

    busy.on.store(0);
    worker_pool_remove(&busy.src);
    worker_pool_release();
}
#endif

// Workers look for work in proportion to the partials the records hold: a
// small object keeps a few busy and the rest park; more partials, or none
// held, and all of them look. Offline more look for the same partials, but
// never all: two cores are left. A record's share of them follows its part
// of the partials.
TEST_F(WorkerPool, WorkersLookInProportionToThePartialsHeld)
{
    test_unsetenv("KESTRIN_THREADS");
    if (!worker_pool_acquire())
        GTEST_SKIP() << "one core: no pool";
    int workers = worker_pool_workers();
    struct busy_source {
        pool_source src;
        std::atomic<int> on{1};
    } busy;
    busy.src.work = [](pool_source *src) { return ((busy_source *)src)->on.load(); };
    ASSERT_TRUE(worker_pool_add(&busy.src));
    worker_pool_wake(workers);
    struct {
        int32_t partials;  // reserved in all
        int offline;       // its reserve's
        int looking;
    } cases[] = {{0, 0, workers}, {511, 0, 4},  {129, 0, 2}, {1, 0, 1},
                 {511, 1, 9},     {172, 0, 2},  {115, 1, 3}, {1, 1, 1},
                 {16384, 1, workers}, {16384, 0, workers}, {0, 0, workers}};
    int32_t held = 0;
    for (auto c : cases) {
        worker_pool_unreserve(held);
        if (c.partials > 0) {
            ASSERT_TRUE(worker_pool_reserve(c.partials, c.offline));
        }
        held = c.partials;
        // Offline two cores are left to the audio thread and the read-ahead.
        int most = c.offline && c.partials > 0 ? (workers > 3 ? workers - 2 : 1) : workers;
        int looking = c.looking < most ? c.looking : most;
        EXPECT_EQ(parked_within_10s(workers - looking), workers - looking)
            << c.partials << " partials" << (c.offline ? ", offline" : "");
        // A record of all the partials held has every looker to itself; one of
        // 32 such records a 32nd of them.
        if (c.partials > 0) {
            EXPECT_EQ(worker_pool_share(c.partials), looking) << c.partials << " partials";
        }
        if (c.partials == 16384) {
            EXPECT_EQ(worker_pool_share(512), (looking + 31) / 32);
        }
    }
    busy.on.store(0);
    worker_pool_remove(&busy.src);
    worker_pool_release();
}

}  // namespace
