#include "file/read_ahead.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "file/text_scan.h"
#include "runtime/mapped_memory.h"
#include "runtime/os_thread.h"

namespace {

// The head: two frames, and a quarter of a second of playback for the
// reads after a bang to begin, within caps.
const size_t kDefaultHead = 64 * 1024;
const double kHeadSeconds = 0.25;
const size_t kHeadTimeCap = 512 * 1024;        // the playback-time part stops here
const size_t kMaxHead = 2 * 1024 * 1024;       // and two frames here (1.7 of 65535 partials)
// The ring: a second of playback within kDefaultRing (0.9 s of 511 partials
// written whole, four reads ahead), but a frame and a read at least: a frame
// that does not fit would never be all in memory.
const double kRingSeconds = 1.0;
const size_t kDefaultRing = 1024 * 1024;
const size_t kMaxRing = 8 * 1024 * 1024;       // frames larger take the waiting path
// A frame's room at least, in bytes a number ("%.9g" and a space): a file
// whose first frames are short (silence written as "0") still fits its
// later ones.
const size_t kBytesPerToken = 16;
const size_t kDefaultRead = 256 * 1024;

std::atomic<int> live_records{0};

}  // namespace

// The thread reads the head first, then the ring: the control thread that
// opens never touches the disk beyond the header. The record is shared by
// the consumer and the thread, and the last to let go frees it, so that a
// consumer never waits for a read that does not return.
//
// Positions count bytes written to the ring since it was made; a position's
// byte is at ring[pos % ring_size]. A restart asks for a new generation; the
// thread starts it at its write position and reads the file again from the
// head's end, so the consumer skips everything written before. A read that
// was under way when the generation changed is dropped. Shared fields are
// sequentially consistent: each sleep flag and the position it guards are
// stored by one side and loaded by the other in a single order.
struct read_ahead {
    int fd;                 // the record's own copy of the caller's
    long (*read_fn)(int, void *, size_t);
    uint64_t start;         // file offset where the head begins
    size_t head_least, head_want_tokens, ring_want;
    size_t frame_tokens;
    double frames_per_second;
    int squeeze;
    // Set by the thread before head_ready, fixed after.
    char *head;             // mapped, as the ring: made on this thread, whose
    size_t head_cap;        // heap would keep them once freed
    size_t head_len;
    int head_is_file;       // the file ended within the head: no ring
    uint64_t rest;          // file offset where the head ends
    uint64_t head_tokens;   // white-space ended tokens in the head
    int head_ends_in_token; // its last byte is not white space
    char *ring;
    size_t ring_size;
    size_t read_size;

    std::atomic<int> refs;              // the consumer and the thread
    std::atomic<int> head_ready;        // thread: the fields above are set
    std::atomic<uint64_t> gen_tokens;   // thread: tokens ended in pub_gen's bytes

    std::atomic<uint32_t> want_gen;     // consumer: the generation it reads
    std::atomic<uint32_t> pub_gen;      // thread: the generation it writes
    std::atomic<uint64_t> gen_start;    // thread: where pub_gen's bytes begin
    std::atomic<uint64_t> write_pos;    // thread: end of the bytes written
    std::atomic<uint32_t> end_gen;      // thread: generation whose file has ended at write_pos
    std::atomic<uint64_t> read_pos;     // consumer: end of the bytes taken
    std::atomic<int> thread_sleeps;     // the thread waits for room, a restart or quit
    std::atomic<int> consumer_sleeps;   // the consumer waits for bytes
    std::atomic<int> quit;
    os_sem *wake_thread;
    os_sem *wake_consumer;

    // The consumer's own.
    uint32_t gen;
    size_t head_pos;
    uint64_t taken;         // read_pos, as the consumer last set it
    int took_ring;          // bytes of this generation were taken from the ring
    int no_wait;            // takes return what is there, maybe nothing
    int must_wait;          // ready found the ring full short of the frame: takes wait
    uint64_t waits;
};

static long system_read(int fd, void *buf, size_t n)
{
    return (long)read(fd, buf, n);
}

static long read_at(read_ahead *ra, uint64_t offset, char *dst, size_t n)
{
    if (lseek(ra->fd, (off_t)offset, SEEK_SET) == (off_t)-1)
        return -1;
    return ra->read_fn(ra->fd, dst, n);
}

static inline uint64_t max64(uint64_t a, uint64_t b)
{
    return a > b ? a : b;
}

static void wake_consumer_if_asleep(read_ahead *ra)
{
    if (ra->consumer_sleeps.exchange(0))
        os_sem_post(ra->wake_consumer);
}

static void destroy(read_ahead *ra)
{
    os_sem_free(ra->wake_thread);
    os_sem_free(ra->wake_consumer);
    kestrin_unmap(ra->ring, ra->ring_size);
    kestrin_unmap(ra->head, ra->head_cap);
    if (ra->fd >= 0)
        close(ra->fd);
    ra->~read_ahead();
    free(ra);
    live_records.fetch_sub(1);
}

static void let_go(read_ahead *ra)
{
    if (ra->refs.fetch_sub(1) == 1)
        destroy(ra);
}

static uint64_t read_head(read_ahead *ra, uint64_t start, size_t least, size_t tokens, size_t time_tokens);

// A frame and a read, the least the ring holds: the larger of the frame as
// measured and as typical text writes it, within kMaxRing.
static uint64_t ring_floor(const read_ahead *ra, uint64_t frame)
{
    uint64_t typical = (uint64_t)ra->frame_tokens * kBytesPerToken;
    uint64_t floor = (frame > typical ? frame : typical) + ra->read_size;
    return floor < kMaxRing ? floor : kMaxRing;
}

// The ring by playback time within its cap, but a frame and a read at least.
static size_t default_ring(const read_ahead *ra, uint64_t frame)
{
    double timed = (double)kDefaultRing;
    if (ra->frame_tokens && ra->frames_per_second > 0)
        timed = (double)frame * ra->frames_per_second * kRingSeconds;
    uint64_t ring = timed < (double)kDefaultRing ? (uint64_t)timed : kDefaultRing;
    uint64_t floor = ring_floor(ra, frame);
    return (size_t)(ring > floor ? ring : floor);
}

// The head, its size, and the ring it asks for. Errors end the file where
// they happen, as fread's would.
static void read_head_and_ring(read_ahead *ra)
{
    size_t must = ra->head_want_tokens, timed = 0, frames = 0;
    if (ra->frame_tokens) {
        frames = 2;
        if (must < frames * ra->frame_tokens)
            must = frames * ra->frame_tokens;
        double f = ceil(ra->frames_per_second * kHeadSeconds);
        timed = ra->frame_tokens * (size_t)(f > 2 ? f : 2);
    }
    // Bytes up to the end of the token that completed must (the head's
    // bytes if it did not).
    uint64_t must_end = read_head(ra, ra->start, ra->head_least, must, timed);
    uint64_t held = ra->head_tokens < must ? ra->head_tokens : must;
    if (ra->quit.load())
        ra->head_is_file = 1;  // freed meanwhile: no ring
    if (!ra->head_is_file) {
        ra->ring_size = ra->ring_want;
        if (!ra->ring_size) {
            // A frame's bytes as the head holds them (by its tokens' bytes, when
            // it holds less than two frames).
            uint64_t frame = must_end;
            if (frames && held)
                frame = (uint64_t)((double)must_end * (double)ra->frame_tokens / (double)held);
            ra->ring_size = default_ring(ra, frame);
            // No more than the file holds past the head; but room for the
            // head's frames still, should the file grow: a frame that does
            // not fit would never be all in memory.
            // (lseek: fstat would ask for glibc 2.33.)
            off_t size = lseek(ra->fd, 0, SEEK_END);
            if (size != (off_t)-1 && (uint64_t)size > ra->rest) {
                uint64_t left = (uint64_t)size - ra->rest;
                uint64_t floor = ring_floor(ra, frame);
                uint64_t want = left > floor ? left : floor;
                if (want < ra->ring_size)
                    ra->ring_size = (size_t)want;
            }
        }
        ra->ring = (char *)kestrin_map(ra->ring_size);
        if (!ra->ring)
            ra->head_is_file = 1;
    }
    ra->head_ready.store(1);
    wake_consumer_if_asleep(ra);
}

static void thread_main(void *arg)
{
    read_ahead *ra = (read_ahead *)arg;
    read_head_and_ring(ra);
    if (ra->head_is_file) {
        let_go(ra);
        return;
    }
    uint32_t gen = ra->pub_gen.load(std::memory_order_relaxed);
    uint64_t offset = ra->rest, start = 0, wp = 0, tokens = 0;
    int at_end = 0, in_token = ra->head_ends_in_token, squeezed = ra->head_ends_in_token;
    size_t least = ra->read_size < ra->ring_size ? ra->read_size : ra->ring_size;
    while (!ra->quit.load()) {
        uint32_t want = ra->want_gen.load();
        if (want != gen) {
            gen = want;
            offset = ra->rest;
            at_end = 0;
            start = wp;
            tokens = 0;
            in_token = squeezed = ra->head_ends_in_token;
            ra->gen_start.store(start, std::memory_order_relaxed);
            ra->gen_tokens.store(0);
            ra->pub_gen.store(gen);
            wake_consumer_if_asleep(ra);
        }
        uint64_t room = ra->ring_size - (wp - max64(ra->read_pos.load(), start));
        if (at_end || room < least) {
            // Asleep until the consumer makes room for a whole read, restarts or quits;
            // it sees the flag, or this sees its new position.
            ra->thread_sleeps.store(1);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            room = ra->ring_size - (wp - max64(ra->read_pos.load(), start));
            if (!ra->quit.load() && ra->want_gen.load() == gen && (at_end || room < least))
                os_sem_wait(ra->wake_thread);
            ra->thread_sleeps.store(0);
            continue;
        }
        size_t at = (size_t)(wp % ra->ring_size);
        size_t n = ra->read_size;
        if (n > room)
            n = (size_t)room;
        if (n > ra->ring_size - at)
            n = ra->ring_size - at;
        long got = read_at(ra, offset, ra->ring + at, n);
        if (ra->want_gen.load() != gen)
            continue;  // restarted meanwhile: these bytes are stale
        if (got <= 0) {
            at_end = 1;  // the end of the file, or an error, ends it as fread would
            ra->end_gen.store(gen);
        } else {
            offset += (uint64_t)got;
            int stopped = 0;
            if (ra->squeeze)
                got = (long)text_squeeze(ra->ring + at, (size_t)got, &squeezed, &stopped);
            wp += (uint64_t)got;
            tokens += text_token_ends(ra->ring + at, (size_t)got, &in_token);
            if (stopped) {
                at_end = 1;  // the reader stops within these bytes
                ra->write_pos.store(wp);
                ra->gen_tokens.store(tokens);
                ra->end_gen.store(gen);
                wake_consumer_if_asleep(ra);
                continue;
            }
            // Bytes before their tokens: a consumer that sees the count sees them.
            ra->write_pos.store(wp);
            ra->gen_tokens.store(tokens);
        }
        wake_consumer_if_asleep(ra);
    }
    let_go(ra);
}

// The head: at least `least` bytes, whole tokens up to `tokens` within
// kMaxHead, and up to `time_tokens` within kHeadTimeCap. Sets the head's
// fields; returns the bytes up to the end of the token that completed
// `tokens`, or the head's length if none did.
static uint64_t read_head(read_ahead *ra, uint64_t start, size_t least, size_t tokens, size_t time_tokens)
{
    size_t cap = 0, len = 0;
    uint64_t done = 0, must_end = 0, file_pos = start;
    int in_token = 0, squeezed = 0, stopped = 0;
    for (;;) {
        int for_tokens = (done < tokens && len < kMaxHead) || (done < time_tokens && len < kHeadTimeCap);
        if (!(len < least || for_tokens) || ra->quit.load())
            break;
        if (len == cap) {
            // Mapped at the most it may hold, so that it never moves: only the
            // pages it fills take memory.
            size_t most = least > kMaxHead ? least : kMaxHead;
            size_t grow = cap ? 2 * cap : most > ra->read_size ? most : ra->read_size;
            char *bigger = (char *)kestrin_map(grow);
            if (!bigger)
                break;
            if (len)
                memcpy(bigger, ra->head, len);
            kestrin_unmap(ra->head, cap);
            ra->head = bigger;
            ra->head_cap = cap = grow;
        }
        size_t n = cap - len < ra->read_size ? cap - len : ra->read_size;
        if (!for_tokens && n > least - len)
            n = least - len;  // the head is `least` bytes when no token asks for more
        long got = read_at(ra, file_pos, ra->head + len, n);
        if (got <= 0) {
            ra->head_is_file = 1;
            break;
        }
        file_pos += (uint64_t)got;
        if (ra->squeeze)
            got = (long)text_squeeze(ra->head + len, (size_t)got, &squeezed, &stopped);
        for (size_t i = len; i < len + (size_t)got; i++) {
            int space = text_is_space((unsigned char)ra->head[i]);
            if (in_token && space && ++done == tokens)
                must_end = i;
            in_token = !space;
        }
        len += (size_t)got;
        if (stopped) {
            ra->head_is_file = 1;  // the reader never reads past it
            break;
        }
    }
    ra->head_len = len;
    ra->head_tokens = done;
    ra->head_ends_in_token = in_token;
    ra->rest = file_pos;
    return must_end ? must_end : len;
}

read_ahead *read_ahead_new(int fd, uint64_t start, const read_ahead_sizes *sizes)
{
    // Placement new: the C++ runtime's allocator would be one more library symbol.
    void *mem = malloc(sizeof(read_ahead));
    if (!mem)
        return NULL;
    read_ahead *ra = new (mem) read_ahead();
    live_records.fetch_add(1);
    read_ahead_sizes s = sizes ? *sizes : read_ahead_sizes();
    // A descriptor of its own, which the thread closes when it is done: the
    // caller may close its own at once.
    ra->fd = dup(fd);
    ra->read_fn = s.read_fn ? s.read_fn : system_read;
    ra->read_size = s.read ? s.read : kDefaultRead;
    ra->start = start;
    ra->head_least = s.head ? s.head : kDefaultHead;
    ra->head_want_tokens = s.head_tokens;
    ra->ring_want = s.ring;
    ra->frame_tokens = s.frame_tokens;
    ra->frames_per_second = s.frames_per_second;
    ra->squeeze = s.squeeze;
    // Generation 0 is none, so that end_gen starts as no generation's end.
    ra->gen = 1;
    ra->want_gen.store(1);
    ra->pub_gen.store(1);
    ra->refs.store(2);
    ra->wake_thread = os_sem_new();
    ra->wake_consumer = os_sem_new();
    os_thread *thread = NULL;
    if (ra->fd >= 0 && ra->wake_thread && ra->wake_consumer)
        thread = os_thread_start(thread_main, ra);
    if (!thread) {
        destroy(ra);
        return NULL;
    }
    os_thread_detach(thread);
    return ra;
}

void read_ahead_free(read_ahead *ra)
{
    if (!ra)
        return;
    ra->quit.store(1);
    os_sem_post(ra->wake_thread);
    let_go(ra);
}

int read_ahead_live(void)
{
    return live_records.load();
}

void read_ahead_restart(read_ahead *ra)
{
    ra->head_pos = 0;
    // Nothing taken from the ring yet: it still holds what follows the head.
    if (!ra->took_ring)
        return;
    ra->took_ring = 0;
    ra->gen++;
    ra->want_gen.store(ra->gen);
    os_sem_post(ra->wake_thread);
}

// What the ring holds of this generation, without waiting; *end is set when
// the file has ended there.
static size_t take_ring(read_ahead *ra, char *dst, size_t max, int *end)
{
    *end = 0;
    if (ra->pub_gen.load() != ra->gen)
        return 0;  // the thread has not begun this generation
    uint64_t rp = max64(ra->taken, ra->gen_start.load(std::memory_order_relaxed));
    uint64_t wp = ra->write_pos.load();
    if (wp == rp) {
        *end = ra->end_gen.load() == ra->gen &&
               ra->write_pos.load() == rp;
        return 0;
    }
    size_t n = wp - rp < max ? (size_t)(wp - rp) : max;
    size_t at = (size_t)(rp % ra->ring_size);
    size_t first = n < ra->ring_size - at ? n : ra->ring_size - at;
    memcpy(dst, ra->ring + at, first);
    memcpy(dst + first, ra->ring, n - first);
    ra->taken = rp + n;
    ra->took_ring = 1;
    ra->read_pos.store(ra->taken);
    // A store then a load of the other side's flag: only a full fence keeps
    // them in order everywhere (an x86 host's qemu runs ARM's ordered pair
    // without one, and the wake-up is lost).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Wake the thread once a quarter of the ring is free (and room for a whole
    // read): a post is a system call, made a few times a second at most.
    size_t least = ra->read_size < ra->ring_size ? ra->read_size : ra->ring_size;
    if (least < ra->ring_size / 4)
        least = ra->ring_size / 4;
    if (ra->thread_sleeps.load() && ra->ring_size - (wp - ra->taken) >= least &&
        ra->thread_sleeps.exchange(0))
        os_sem_post(ra->wake_thread);
    return n;
}

// Sleeps until the thread has read the head; 0 without it in no-wait mode.
static int head_there(read_ahead *ra)
{
    if (ra->head_ready.load())
        return 1;
    if (ra->no_wait && !ra->must_wait)
        return 0;
    ra->waits++;
    while (!ra->head_ready.load()) {
        if (!ra->consumer_sleeps.load()) {
            ra->consumer_sleeps.store(1);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            continue;
        }
        os_sem_wait(ra->wake_consumer);
    }
    return 1;
}

size_t read_ahead_take(read_ahead *ra, char *dst, size_t max)
{
    size_t got = 0;
    if (!head_there(ra))
        return 0;
    if (ra->head_pos < ra->head_len) {
        got = ra->head_len - ra->head_pos < max ? ra->head_len - ra->head_pos : max;
        memcpy(dst, ra->head + ra->head_pos, got);
        ra->head_pos += got;
    }
    if (got == max || ra->head_is_file)
        return got;
    int end, counted = 0;
    for (;;) {
        got += take_ring(ra, dst + got, max - got, &end);
        if (got || end || (ra->no_wait && !ra->must_wait))
            return got;
        // Dry: wait for the thread's next bytes. The flag first, then a last look,
        // so that the thread either sees the flag or this sees its bytes.
        if (!counted) {
            ra->waits++;
            counted = 1;
        }
        if (!ra->consumer_sleeps.load()) {
            ra->consumer_sleeps.store(1);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            continue;
        }
        os_sem_wait(ra->wake_consumer);
    }
}

uint64_t read_ahead_waits(const read_ahead *ra)
{
    return ra->waits;
}

size_t read_ahead_ring_size(const read_ahead *ra)
{
    return ra->head_ready.load() ? ra->ring_size : 0;
}

size_t read_ahead_head_size(const read_ahead *ra)
{
    return ra->head_ready.load() ? ra->head_len : 0;
}

void read_ahead_set_no_wait(read_ahead *ra, int no_wait)
{
    ra->no_wait = no_wait;
}

int read_ahead_ready(read_ahead *ra, uint64_t tokens)
{
    ra->must_wait = 0;
    if (!ra->head_ready.load())
        return 0;
    if (ra->head_is_file || tokens <= ra->head_tokens)
        return 1;
    if (ra->pub_gen.load() != ra->gen)
        return 0;  // the thread has not begun this play's reads
    uint64_t ring = ra->gen_tokens.load();
    if (ra->head_tokens + ring >= tokens || ra->end_gen.load() == ra->gen)
        return 1;
    // Full short of them: the thread has no room for a read until the
    // reader takes bytes, which it would never do waiting for them.
    uint64_t rp = max64(ra->taken, ra->gen_start.load(std::memory_order_relaxed));
    uint64_t held = ra->write_pos.load() - rp;
    size_t least = ra->read_size < ra->ring_size ? ra->read_size : ra->ring_size;
    if (ra->ring_size - held < least) {
        ra->must_wait = 1;
        return 1;
    }
    return 0;
}

read_ahead_sizes read_ahead_sizes_from_env(void)
{
    read_ahead_sizes s = read_ahead_sizes();
    const char *v = getenv("KESTRIN_READ_AHEAD");
    if (v) {
        char *p;
        s.head = strtoul(v, &p, 10);
        if (*p == ',')
            s.ring = strtoul(p + 1, &p, 10);
        if (*p == ',')
            s.read = strtoul(p + 1, &p, 10);
    }
    return s;
}
