/*
 * Checks the thread and semaphore wrappers by running small functions on a started thread and
 * reading what they left in a struct owned by the test. The struct and its semaphores live in the
 * test, so the thread has to be joined before they go away.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "runtime/os_thread.h"

namespace {

struct relay {
    os_sem *go;
    os_sem *done;
    std::atomic<int> rounds{0};
};

void echo(void *p)
{
    relay *r = (relay *)p;
    for (int i = 0; i < 100; i++) {
        os_sem_wait(r->go);
        r->rounds++;
        os_sem_post(r->done);
    }
}

}  // namespace

TEST(OsThread, PostsWakeAThreadOncePerPost)
{
    relay r;
    r.go = os_sem_new();
    r.done = os_sem_new();
    ASSERT_TRUE(r.go && r.done);
    os_thread *t = os_thread_start(echo, &r);
    ASSERT_NE(t, nullptr);
    for (int i = 1; i <= 100; i++) {
        os_sem_post(r.go);
        // Waiting for the answer keeps the two sides in step: after post i the count is exactly i,
        // so a lost or doubled wake shows at once.
        os_sem_wait(r.done);
        EXPECT_EQ(r.rounds.load(), i);
    }
    os_thread_join(t);
    os_sem_free(r.go);
    os_sem_free(r.done);
    EXPECT_GE(os_ncores(), 1);
}

#if defined(__linux__)
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct priority {
    // Neither value can come from a thread that ran, so a report that was never written fails both
    // checks below.
    int policy = -1, nice = -100;
};

void report_policy(void *p)
{
    int policy;
    sched_param sp;
    pthread_getschedparam(pthread_self(), &policy, &sp);
    ((priority *)p)->policy = policy;
    errno = 0;
    ((priority *)p)->nice = getpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid));
}

}  // namespace

// Started from a real-time thread (Pd's, when it has the rights), a helper
// thread still runs at ordinary priority, below the starting thread's nice.
TEST(OsThread, ThreadsOfARealTimeThreadRunAtOrdinaryPriority)
{
    int old_policy;
    sched_param old_param, fifo;
    pthread_getschedparam(pthread_self(), &old_policy, &old_param);
    fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) != 0)
        GTEST_SKIP() << "no right to real-time priority here";
    priority got;
    os_thread *t = os_thread_start(report_policy, &got);
    // The old policy comes back before any assertion can leave the test, so later tests do not run
    // in real time.
    pthread_setschedparam(pthread_self(), old_policy, &old_param);
    ASSERT_NE(t, nullptr);
    os_thread_join(t);
    EXPECT_EQ(got.policy, SCHED_OTHER);
    EXPECT_GT(got.nice, getpriority(PRIO_PROCESS, 0));
}
#endif
