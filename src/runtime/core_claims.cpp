#include "runtime/core_claims.h"

#include "runtime/os_thread.h"

#include <stdlib.h>

#if !defined(_WIN32)
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const int kMaxSlots = 1024;

#if !defined(_WIN32)
int fd = -1;
unsigned char held[kMaxSlots];

// A write lock on byte i of the file; records locks are the process's and go
// when it ends.
int lock_byte(int i, short type)
{
    struct flock l = {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = i;
    l.l_len = 1;
    return fcntl(fd, F_SETLK, &l) == 0;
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
#if defined(_WIN32)
    return half_of(cores - 1);
#else
    // Every user may lock it: one file for the machine, in the folder all
    // share. Tests name one of their own.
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
        return half_of(cores - 1);
    if (lseek(fd, 0, SEEK_END) < 0) {
        close(fd);
        fd = -1;
        return half_of(cores - 1);
    }
    // Every free slot first, then the ones beyond the share given back.
    int got = 0;
    for (int i = 0; i < cores; i++) {
        held[i] = (unsigned char)lock_byte(i, F_WRLCK);
        got += held[i];
    }
    int keep = got > 0 ? 1 + half_of(got - 1) : 0;
    for (int i = 0, kept = 0; i < cores; i++) {
        if (!held[i])
            continue;
        if (kept < keep) {
            kept++;
        } else {
            lock_byte(i, F_UNLCK);
            held[i] = 0;
        }
    }
    return keep > 1 ? keep - 1 : 0;
#endif
}

void core_claims_give_back(void)
{
#if !defined(_WIN32)
    if (fd < 0)
        return;
    close(fd);  // and with it every lock the process holds on the file
    fd = -1;
    for (int i = 0; i < kMaxSlots; i++)
        held[i] = 0;
#endif
}
