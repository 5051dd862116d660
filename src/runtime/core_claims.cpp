#include "runtime/core_claims.h"

#include "runtime/os_thread.h"

#include <stdlib.h>

#if defined(_WIN32)
#include <stdio.h>
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const int kMaxSlots = 1024;
unsigned char held[kMaxSlots];
int nslots = 0;  // the machine's cores, as the last take saw them
int spare = 0;

#if defined(_WIN32)
HANDLE file = INVALID_HANDLE_VALUE;

// The folder every user shares; tests name a file of their own.
int open_claims(void)
{
    char name[MAX_PATH];
    const char *path = getenv("KESTRIN_CORES_FILE");
    const char *shared = getenv("ProgramData");
    if (path && *path)
        snprintf(name, sizeof name, "%s", path);
    else if (shared && *shared)
        snprintf(name, sizeof name, "%s\\kestrin~-cores", shared);
    else
        return 0;
    // Another user's file may be ours to read only: a lock needs no more.
    // A link in its place is not followed, and only a disk file is locked.
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, share, NULL, OPEN_ALWAYS, flags, NULL);
    if (file == INVALID_HANDLE_VALUE)
        file = CreateFileA(name, GENERIC_READ, share, NULL, OPEN_EXISTING, flags, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
        return 0;
    }
    return 1;
}

// Windows' locks are the handle's, and go when it closes or the process ends.
int lock_byte(int i, int lock)
{
    OVERLAPPED at = {};
    at.Offset = (DWORD)i;
    if (lock)
        return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
    return UnlockFileEx(file, 0, 1, 0, &at) != 0;
}

// A slot another handle holds cannot be locked here; one this probe could
// lock is given back at once.
int others_hold_one(void)
{
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    for (int i = 0; i < nslots; i++) {
        if (held[i])
            continue;
        if (!lock_byte(i, 1))
            return 1;
        lock_byte(i, 0);
    }
    return 0;
}

void close_claims(void)
{
    if (file == INVALID_HANDLE_VALUE)
        return;
    for (int i = 0; i < kMaxSlots; i++)
        if (held[i])
            lock_byte(i, 0);
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
}
#else
int fd = -1;

// Every user may lock it: one file for the machine, in the folder all
// share. Tests name one of their own.
int open_claims(void)
{
    const char *path = getenv("KESTRIN_CORES_FILE");
    // In a folder anyone may write to, a link could aim the open (and the
    // chmod) at another file: follow none, make writable for all only the
    // file this process made, and lock only a file one can seek in (no FIFO).
    const char *name = path && *path ? path : "/tmp/kestrin~-cores";
    fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0)
        fchmod(fd, 0666);
    else if (errno == EEXIST)
        fd = open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    if (lseek(fd, 0, SEEK_END) < 0) {
        close(fd);
        fd = -1;
        return 0;
    }
    return 1;
}

// A write lock on byte i of the file; records locks are the process's and go
// when it ends.
int lock_byte(int i, int lock)
{
    struct flock l = {};
    l.l_type = lock ? F_WRLCK : F_UNLCK;
    l.l_whence = SEEK_SET;
    l.l_start = i;
    l.l_len = 1;
    return fcntl(fd, F_SETLK, &l) == 0;
}

// Records locks never conflict with the process's own: one test over every
// slot sees only the others'.
int others_hold_one(void)
{
    if (fd < 0)
        return 1;
    struct flock l = {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = nslots;
    return fcntl(fd, F_GETLK, &l) != 0 || l.l_type != F_UNLCK;
}

void close_claims(void)
{
    if (fd < 0)
        return;
    close(fd);  // and with it every lock the process holds on the file
    fd = -1;
}
#endif

int half_of(int n)
{
    return n > 0 ? (n + 1) / 2 : 0;
}

}  // namespace

int core_claims_take(void)
{
    int cores = os_ncores();
    if (cores > kMaxSlots)
        cores = kMaxSlots;
    nslots = cores;
    spare = 0;
    if (!open_claims())
        return half_of(cores - 1);
    // Every free slot first, then the ones beyond the share given back.
    int got = 0;
    for (int i = 0; i < cores; i++) {
        held[i] = (unsigned char)lock_byte(i, 1);
        got += held[i];
    }
    int keep = got > 0 ? 1 + half_of(got - 1) : 0;
    for (int i = 0, kept = 0; i < cores; i++) {
        if (!held[i])
            continue;
        if (kept < keep) {
            kept++;
        } else {
            lock_byte(i, 0);
            held[i] = 0;
        }
    }
    int workers = keep > 1 ? keep - 1 : 0;
    spare = workers > 0 ? cores - 1 - workers : 0;
    return workers;
}

int core_claims_spare(void)
{
    return spare;
}

int core_claims_alone(void)
{
    return !others_hold_one();
}

void core_claims_give_back(void)
{
    spare = 0;
    close_claims();
    for (int i = 0; i < kMaxSlots; i++)
        held[i] = 0;
}
