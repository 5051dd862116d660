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
        os_sem_wait(r.done);
        EXPECT_EQ(r.rounds.load(), i);
    }
    os_thread_join(t);
    os_sem_free(r.go);
    os_sem_free(r.done);
    EXPECT_GE(os_ncores(), 1);
}
