// The machine-wide share of cores: processes started one after another get
// half of what the others left, never more than the machine has between
// them, and the slots of a process that dies come back.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/core_claims.h"
#include "runtime/os_thread.h"
#include "test_env.h"

namespace {

int half_of(int n)
{
    return n > 0 ? (n + 1) / 2 : 0;
}

// A process that claims, says how many workers it got, and holds them until killed.
struct holder {
    pid_t pid;
    int workers;
};

holder start_holder()
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int w = core_claims_take();
        if (write(p[1], &w, sizeof w) != sizeof w)
            _exit(1);
        for (;;)
            pause();
    }
    close(p[1]);
    int w = -1;
    EXPECT_EQ(read(p[0], &w, sizeof w), (ssize_t)sizeof w);
    close(p[0]);
    return {pid, w};
}

// A claims file of the test's own, named in the environment while it lives.
struct claims_file {
    char path[32] = "/tmp/kestrin-cores-XXXXXX";
    claims_file()
    {
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        close(fd);
        test_setenv("KESTRIN_CORES_FILE", path);
    }
    ~claims_file()
    {
        test_unsetenv("KESTRIN_CORES_FILE");
        unlink(path);
    }
};

}  // namespace

TEST(CoreClaims, EachProcessTakesHalfOfWhatIsFree)
{
    claims_file file;
    int cores = os_ncores();

    std::vector<holder> held;
    int free_slots = cores, used = 0;
    for (int i = 0; i < 5; i++) {
        held.push_back(start_holder());
        int want = free_slots > 0 ? half_of(free_slots - 1) : 0;
        EXPECT_EQ(held.back().workers, want) << "process " << i << " of " << cores << " cores";
        int took = free_slots > 0 ? 1 + want : 0;
        free_slots -= took;
        used += took;
    }
    EXPECT_LE(used, cores);

    // The first dies, however: its share is free again for the next.
    kill(held[0].pid, SIGKILL);
    waitpid(held[0].pid, nullptr, 0);
    int back = 1 + half_of(cores - 1);
    EXPECT_EQ(core_claims_take(), half_of(free_slots + back - 1));
    core_claims_give_back();
    for (size_t i = 1; i < held.size(); i++) {
        kill(held[i].pid, SIGKILL);
        waitpid(held[i].pid, nullptr, 0);
    }
    EXPECT_EQ(core_claims_take(), half_of(cores - 1));
    core_claims_give_back();
}

// A process alone may run workers on every core but its audio thread's;
// it sees another process come (any slot held elsewhere) and go.
TEST(CoreClaims, AloneWhileNoOtherProcessHoldsASlot)
{
    claims_file file;
    int cores = os_ncores();

    int workers = core_claims_take();
    EXPECT_EQ(workers, half_of(cores - 1));
    EXPECT_EQ(core_claims_spare(), workers > 0 ? cores - 1 - workers : 0);
    EXPECT_TRUE(core_claims_alone());
    if (workers > 0 && workers + 1 < cores) {
        holder other = start_holder();
        EXPECT_GT(other.workers, 0);
        EXPECT_FALSE(core_claims_alone());
        kill(other.pid, SIGKILL);
        waitpid(other.pid, nullptr, 0);
        EXPECT_TRUE(core_claims_alone());
    }
    core_claims_give_back();
    EXPECT_EQ(core_claims_spare(), 0);
}

// The claims file sits where anyone may write: a link put there in its place
// is not followed, and the file it names keeps its mode and its bytes.
TEST(CoreClaims, LinkInItsPlaceIsNotFollowed)
{
    char target[] = "/tmp/kestrin-claims-target-XXXXXX";
    int fd = mkstemp(target);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
    std::string link = std::string(target) + ".link";
    ASSERT_EQ(symlink(target, link.c_str()), 0);
    test_setenv("KESTRIN_CORES_FILE", link.c_str());

    EXPECT_EQ(core_claims_take(), half_of(os_ncores() - 1));
    core_claims_give_back();
    struct stat st;
    ASSERT_EQ(stat(target, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 4);

    test_unsetenv("KESTRIN_CORES_FILE");
    unlink(link.c_str());
    unlink(target);
}
