// The machine-wide share of cores on Windows, where a lock is its handle's:
// a handle of the test's own stands for another process holding slots.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "runtime/core_claims.h"
#include "runtime/os_thread.h"
#include "test_env.h"

namespace {

int half_of(int n)
{
    return n > 0 ? (n + 1) / 2 : 0;
}

bool lock_byte(HANDLE h, int i)
{
    OVERLAPPED at = {};
    at.Offset = (DWORD)i;
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

void unlock_byte(HANDLE h, int i)
{
    OVERLAPPED at = {};
    at.Offset = (DWORD)i;
    UnlockFileEx(h, 0, 1, 0, &at);
}

}  // namespace

TEST(CoreClaimsWindows, SlotsHeldElsewhereAreLeftAndComeBackWhenTheirHolderGoes)
{
    char dir[MAX_PATH], path[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof dir, dir), 0u);
    ASSERT_NE(GetTempFileNameA(dir, "kcc", 0, path), 0u);
    test_setenv("KESTRIN_CORES_FILE", path);
    int cores = os_ncores();
    HANDLE other = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    int elsewhere = cores / 2;
    for (int i = 0; i < elsewhere; i++)
        ASSERT_TRUE(lock_byte(other, i));

    // Half of what is free, and the slots taken are held: the other side
    // can lock exactly the rest.
    int free_slots = cores - elsewhere;
    int workers = core_claims_take();
    EXPECT_EQ(workers, free_slots > 0 ? half_of(free_slots - 1) : 0);
    int lockable = 0;
    for (int i = elsewhere; i < cores; i++)
        if (lock_byte(other, i)) {
            lockable++;
            unlock_byte(other, i);
        }
    EXPECT_EQ(lockable, free_slots - (free_slots > 0 ? 1 + workers : 0));
    // Another holder is seen; the probe leaves every slot as it was.
    if (elsewhere > 0 && workers > 0) {
        EXPECT_EQ(core_claims_spare(), cores - 1 - workers);
        EXPECT_FALSE(core_claims_alone());
        for (int i = 0; i < elsewhere; i++)
            unlock_byte(other, i);
        EXPECT_TRUE(core_claims_alone());
        for (int i = 0; i < elsewhere; i++)
            ASSERT_TRUE(lock_byte(other, i));
    }

    // Given back, all of them are free again.
    core_claims_give_back();
    for (int i = elsewhere; i < cores; i++)
        EXPECT_TRUE(lock_byte(other, i)) << "slot " << i;
    CloseHandle(other);

    // The holder gone, however it went, every slot is free for the next.
    EXPECT_EQ(core_claims_take(), half_of(cores - 1));
    core_claims_give_back();
    test_unsetenv("KESTRIN_CORES_FILE");
    DeleteFileA(path);
}
