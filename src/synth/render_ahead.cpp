#include "synth/render_ahead.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "runtime/aligned_memory.h"
#include "runtime/os_thread.h"
#include "runtime/worker_pool.h"

namespace {

const int32_t kGroup = RENDER_AHEAD_GROUP;
const int32_t kRing = 64;         // groups held at once: how far ahead workers go
const int kSlots = 2;             // frames a slow worker may still hold, plus the current one
// Below this many sounding partials, or four groups in a frame, handing
// groups over costs more than it saves (measured: at N 127 the pool was 25 %
// slower, at N 255 even, at N 511 1.4 to 1.8 times faster).
const int32_t kPaysFrom = 256;
// How long the audio thread waits for a group a worker is finishing, in
// pause instructions (tens of nanoseconds each).
const int kWaitSpins = 200;

// A group's state in the ring: the slot's epoch, the group number and a bit
// that a worker is writing it. A group is done when its entry reads
// epoch << 32 | group << 1.
inline uint64_t group_tag(uint32_t epoch, int32_t g)
{
    return ((uint64_t)epoch << 32) | ((uint64_t)(uint32_t)g << 1);
}

// Each on its own cache line: the workers poll some of these while the audio
// thread writes others.
struct alignas(64) group_state {
    std::atomic<uint64_t> v;
};

struct slot {
    alignas(64) std::atomic<int> live{0};  // 1 while its frame is current
    std::atomic<int32_t> limit{0};   // groups below this may be taken: room in the ring, in the frame
    alignas(64) std::atomic<int> users{0};  // workers that may read the fields below
    alignas(64) std::atomic<int32_t> next{0};  // first group nobody has taken
    group_state state[kRing];
    // Written by the audio thread only while live is 0 and users is 0.
    uint32_t epoch = 0;
    int32_t ngroups = 0;
    bank_kernel kernel = nullptr;
    bank_run run{};
    float *prevamp = nullptr, *amp = nullptr, *phase = nullptr, *incr = nullptr;
    int32_t *order = nullptr;        // 0, 1, 2, ...: the copied partials are packed
    alignas(64) float out[kRing * kGroup];
};

}  // namespace

struct render_ahead {
    pool_source src;                 // first: the pool hands this back
    int32_t capacity = 0;
    float *arrays = nullptr;
    slot slots[kSlots];
    // The audio thread's own.
    int cur = -1;                    // slot of the published frame, or -1
    uint32_t frame = 0;              // its tag
    int32_t woken = 0;               // ring limit when the workers were last woken
    int64_t copied = 0;              // samples taken from the workers, for tests and benchmarks
};

namespace {

// One group for a worker: the first one not taken of a live slot.
int work(pool_source *src)
{
    render_ahead *r = (render_ahead *)src;
    for (int i = 0; i < kSlots; i++) {
        slot *s = &r->slots[i];
        // Idle workers look without writing, so the lines stay shared.
        if (s->live.load(std::memory_order_relaxed) != 1 ||
            s->next.load(std::memory_order_relaxed) >= s->limit.load(std::memory_order_relaxed))
            continue;
        // Counted before the look at live: a slot is refilled only when it is
        // not live and nobody counts, so these fields hold still while we do.
        s->users.fetch_add(1);
        if (s->live.load() != 1) {
            s->users.fetch_sub(1);
            continue;
        }
        int32_t g = s->next.load();
        int got = 0;
        while (g < s->limit.load())
            if (s->next.compare_exchange_weak(g, g + 1)) {
                got = 1;
                break;
            }
        if (got) {
            std::atomic<uint64_t> *st = &s->state[g % kRing].v;
            uint64_t was = st->load();
            uint64_t mine = group_tag(s->epoch, g);
            // The entry must hold an older group and nobody may be writing it:
            // a worker that took this group late finds a newer one there, which
            // the audio thread may be reading, and drops its own.
            if (!(was & 1) && ((uint32_t)(was >> 32) != s->epoch || (int32_t)((was >> 1) & 0x7fffffff) < g) &&
                st->compare_exchange_strong(was, mine | 1)) {
                int32_t first = g * kGroup;
                int32_t n = s->run.framelen - first < kGroup ? s->run.framelen - first : kGroup;
                s->kernel(&s->run, s->out + (g % kRing) * kGroup, first, n);
                st->store(mine);
            }
        }
        s->users.fetch_sub(1);
        if (got)
            return 1;
    }
    return 0;
}

size_t padded(int32_t n)
{
    return ((size_t)n + 15) & ~(size_t)15;
}

}  // namespace

// The slots' copies of the partials, for up to npartials.
static int make_arrays(render_ahead *r, int32_t npartials)
{
    size_t stride = padded(npartials > 0 ? npartials : 1);
    float *arrays = (float *)kestrin_aligned_alloc(64, kSlots * 5 * stride * sizeof(float));
    if (!arrays)
        return 0;
    memset(arrays, 0, kSlots * 5 * stride * sizeof(float));  // no fresh pages in the signal routine
    r->capacity = npartials;
    r->arrays = arrays;
    for (int i = 0; i < kSlots; i++) {
        slot *s = &r->slots[i];
        float *a = arrays + (size_t)i * 5 * stride;
        s->prevamp = a;
        s->amp = a + stride;
        s->phase = a + 2 * stride;
        s->incr = a + 3 * stride;
        s->order = (int32_t *)(a + 4 * stride);
        for (int32_t k = 0; k < npartials; k++)
            s->order[k] = k;
    }
    return 1;
}

render_ahead *render_ahead_new(int32_t npartials, const float *table)
{
    void *mem = worker_pool_alloc(sizeof(render_ahead));
    if (!mem)
        return nullptr;
    render_ahead *r = new (mem) render_ahead();
    r->src.work = work;
    for (int i = 0; i < kSlots; i++) {
        r->slots[i].run.table = table;
        for (int j = 0; j < kRing; j++)
            r->slots[i].state[j].v.store(~(uint64_t)0 - 1);  // no group, not being written
    }
    if (!make_arrays(r, npartials) || !worker_pool_add(&r->src)) {
        render_ahead_free(r);
        return nullptr;
    }
    return r;
}

int render_ahead_grow(render_ahead *r, int32_t npartials)
{
    render_ahead_cut(r);
    worker_pool_remove(&r->src);
    // The old copies go before the new are made, as the object's own arrays do.
    kestrin_aligned_free(r->arrays);
    r->arrays = nullptr;
    r->capacity = 0;
    int ok = make_arrays(r, npartials);
    worker_pool_add(&r->src);  // has room: this source just left it
    return ok;
}

void render_ahead_free(render_ahead *r)
{
    if (!r)
        return;
    render_ahead_cut(r);
    worker_pool_remove(&r->src);
    kestrin_aligned_free(r->arrays);
    worker_pool_free(r);
}

int32_t render_ahead_capacity(const render_ahead *r)
{
    return r ? r->capacity : 0;
}

int64_t render_ahead_copied(const render_ahead *r)
{
    return r ? r->copied : 0;
}

int render_ahead_pays(int32_t nactive, int32_t framelen)
{
    if (worker_pool_forced())
        return nactive > 0;
    return nactive >= kPaysFrom && framelen >= 4 * kGroup;
}

int render_ahead_publish(render_ahead *r, const bank_run *run, bank_kernel kernel, uint32_t frame)
{
    render_ahead_cut(r);
    if (run->nactive > r->capacity || !render_ahead_pays(run->nactive, run->framelen))
        return 0;
    int i = 0;
    while (i < kSlots && r->slots[i].users.load() != 0)
        i++;
    if (i == kSlots)
        return 0;
    slot *s = &r->slots[i];
    for (int32_t a = 0; a < run->nactive; a++) {
        int32_t k = run->active[a];
        s->prevamp[a] = run->prevamp[k];
        s->amp[a] = run->amp[k];
        s->phase[a] = run->phase[k];
        s->incr[a] = run->incr[k];
    }
    s->run.prevamp = s->prevamp;
    s->run.amp = s->amp;
    s->run.phase = s->phase;
    s->run.incr = s->incr;
    s->run.active = s->order;
    s->run.nactive = run->nactive;
    s->run.framelen = run->framelen;
    s->kernel = kernel;
    s->epoch++;
    s->ngroups = (int32_t)(((int64_t)run->framelen + kGroup - 1) / kGroup);
    int32_t limit = s->ngroups < kRing ? s->ngroups : kRing;
    s->next.store(0);
    s->limit.store(limit);
    s->live.store(1);
    r->cur = i;
    r->frame = frame;
    r->woken = limit;
    worker_pool_wake(limit);
    return 1;
}

void render_ahead_cut(render_ahead *r)
{
    if (r->cur >= 0) {
        r->slots[r->cur].live.store(0);
        r->cur = -1;
    }
}

int32_t render_ahead_take(render_ahead *r, uint32_t frame, float *out, int32_t count, int32_t len)
{
    if (r->cur < 0 || r->frame != frame)
        return -len;
    int32_t g = count / kGroup, within = count % kGroup;
    int32_t n = kGroup - within < len ? kGroup - within : len;
    slot *s = &r->slots[r->cur];
    std::atomic<uint64_t> *st = &s->state[g % kRing].v;
    uint64_t done = group_tag(s->epoch, g);
    // A worker is writing it: worth a few microseconds' wait, no more.
    for (int spin = 0; spin < kWaitSpins && st->load() == (done | 1); spin++)
        os_pause();
    if (st->load() == done) {
        memcpy(out, s->out + (g % kRing) * kGroup + within, n * sizeof(float));
        r->copied += n;
        return n;
    }
    // Not done: rendered here. A worker that has it may finish it, but none
    // may start it or any group before it.
    int32_t next = s->next.load();
    while (next <= g && !s->next.compare_exchange_weak(next, g + 1)) {
    }
    return -n;
}

void render_ahead_played(render_ahead *r, uint32_t frame, int32_t count)
{
    if (r->cur < 0 || r->frame != frame)
        return;
    slot *s = &r->slots[r->cur];
    int32_t limit = count / kGroup + kRing;
    if (limit > s->ngroups)
        limit = s->ngroups;
    if (limit <= s->limit.load())
        return;
    s->limit.store(limit);
    // Woken again once a quarter of the ring has room, not every block.
    if (limit - r->woken >= kRing / 4) {
        worker_pool_wake(limit - r->woken);
        r->woken = limit;
    }
}
