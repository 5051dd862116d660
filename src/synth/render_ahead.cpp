#include "synth/render_ahead.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "runtime/mapped_memory.h"
#include "runtime/os_thread.h"
#include "runtime/worker_pool.h"
#include "synth/partial_loops.h"

namespace {

const int32_t kGroup = RENDER_AHEAD_GROUP;
// Groups held at once, how far ahead the workers go: a group for every 32
// partials the record has room for, so that the lead in samples is about
// the file's partials, within these bounds. At a small frame the audio
// thread renders a block itself in a fraction of the period; at a large one
// it cannot, and the lead (0.74 s at 44.1 kHz at most) lets the machine's
// other work take the workers' cores that long before a block is late.
const int32_t kMinRing = 64;
const int32_t kMaxRing = 1024;
// At large frames a frame's first samples come in shorter groups, so that
// at a frame start with nothing made ahead many workers share its first
// blocks and the piece the audio thread renders itself is short; after them
// groups of 32 cost less a sample (an AVX2 run of 8 has about 15 % more
// instructions a sample than one of 32).
const int32_t kShortSamples = 256;
const int32_t kMinGroup = 8;      // the AVX2 kernel's vector: shorter costs as much
// Partial-samples of one group at most where the group can be shorter: about
// 65 to 130 µs of a kernel, a tenth of a 64-sample block at 44.1 kHz.
const int32_t kPieceWork = 65536;
const int kSlots = 3;             // the current frame, the next one being made, one a slow worker holds
// Below this many sounding partials, or four groups in a frame, handing
// groups over costs more than it saves (measured: at N 127 the pool was 25 %
// slower, at N 255 even, at N 511 1.4 to 1.8 times faster).
const int32_t kPaysFrom = 256;
// How long the audio thread waits for a group a worker is finishing, in
// pause instructions (tens of nanoseconds each).
const int kWaitSpins = 200;
// Samples of the next frame the workers may render before it starts: a few
// blocks while frames made ahead are dropped (controls that change), as far
// as the ring once they are taken, so that the workers run on from the end
// of one frame into the next instead of starting it at its start.
const int32_t kNextSamples = 256;

// The next frame's job: none, open for a worker, taken by one, made, or
// given up (its frame could not be made whole ahead).
enum { kNone, kOpen, kTaken, kMade, kDead };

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
    // Written outside the signal routine only, while no worker looks.
    group_state *state = nullptr;    // ring entries
    float *out = nullptr;            // ring * kGroup samples, kGroup a group
    int32_t ring = kMinRing;
    // Written by the audio thread only while live is 0 and users is 0.
    uint32_t epoch = 0;
    int32_t ngroups = 0;
    int32_t glen = kGroup;           // samples a group in the first `shorts` groups
    int32_t shorts = 0;              // groups of glen before those of kGroup
    bank_kernel kernel = nullptr;
    bank_run run{};
    float *prevamp = nullptr, *amp = nullptr, *phase = nullptr, *incr = nullptr;
    const int32_t *order = nullptr;  // 0, 1, 2, ...: the copied partials are packed (one for all slots)
};

// Where group g starts, how long it is, and the group of sample count.
int32_t group_start(const slot *s, int32_t g)
{
    return g < s->shorts ? g * s->glen : s->shorts * s->glen + (g - s->shorts) * kGroup;
}

int32_t group_size(const slot *s, int32_t g)
{
    int32_t first = group_start(s, g), n = g < s->shorts ? s->glen : kGroup;
    return s->run.framelen - first < n ? s->run.framelen - first : n;
}

int32_t group_of(const slot *s, int32_t count)
{
    int32_t head = s->shorts * s->glen;
    return count < head ? count / s->glen : s->shorts + (count - head) / kGroup;
}

// Samples a group in a frame's first kShortSamples, for a frame of nactive
// sounding partials: 32, or 16 or 8 so that one group is a small piece of
// work for whoever renders it, and so that there are at least two groups
// for each worker looking for this frame's work. Fewer and some wait at
// every frame's end: one object of N 511 in pd -batch, six workers, 16
// groups a frame rendered 1.13 times as fast as 8, and nine workers 32
// groups 1.15 times as fast as 16; N 1023 and 2047, 12 and 14 workers, 32
// groups 1.27 and 1.40 times as fast as 8.
int32_t group_len(int32_t nactive)
{
    int32_t share = worker_pool_share(nactive);
    for (int32_t g = kGroup; g > kMinGroup; g /= 2)
        if ((int64_t)g * nactive <= kPieceWork && kShortSamples / g >= 2 * share)
            return g;
    return kMinGroup;
}

// A slot's run made live for nactive partials and framelen samples, its
// groups from the one holding sample `from` open to the workers for `ahead`
// samples.
void open_slot(slot *s, int32_t nactive, int32_t framelen, bank_kernel kernel, int32_t from, int32_t ahead)
{
    s->run.prevamp = s->prevamp;
    s->run.amp = s->amp;
    s->run.phase = s->phase;
    s->run.incr = s->incr;
    s->run.active = s->order;
    s->run.nactive = nactive;
    s->run.framelen = framelen;
    s->kernel = kernel;
    s->epoch++;
    s->glen = group_len(nactive);
    s->shorts = s->glen < kGroup ? kShortSamples / s->glen : 0;
    s->ngroups = group_of(s, framelen - 1) + 1;
    int32_t first = group_of(s, from);
    int32_t end = from + ahead < framelen ? from + ahead : framelen;
    int32_t limit = group_of(s, end - 1) + 1;
    if (limit > first + s->ring)
        limit = first + s->ring;
    s->next.store(first);
    s->limit.store(limit);
    s->live.store(1);
}

}  // namespace

// The next frame, made by one worker while the current one plays: its
// partials packed into a slot as a frame start would publish them, from the
// current frame's amplitudes, phases and increments and the next frame's
// numbers; then any worker renders its first groups.
struct next_frame {
    alignas(64) std::atomic<int> state{kNone};
    std::atomic<int> cancel{0};
    // Written by the audio thread only while the state is none, made or dead.
    render_ahead_next in{};
    int slot = -1;
    bank_kernel kernel = nullptr;
    int first_ok = 0;                // frame 1's numbers are kept, for a job whose next frame is the end
    int32_t ahead = kNextSamples;    // samples of it open to the workers before it starts
    float *amp0 = nullptr, *phase0 = nullptr, *incr0 = nullptr;  // the current frame's, all partials
    // The next frame's numbers; freq1 holds its increments once packed.
    float *amp1 = nullptr, *freq1 = nullptr;
};

struct render_ahead {
    pool_source src;                 // first: the pool hands this back
    int32_t capacity = 0;
    float *arrays = nullptr;
    size_t arrays_bytes = 0;
    slot slots[kSlots];
    // The published frame's slot, or -1: workers look there first, so that
    // the next frame's groups never keep them from the current one's.
    alignas(64) std::atomic<int> first_look{-1};
    next_frame next;
    // The audio thread's own.
    int cur = -1;                    // slot of the published frame, or -1
    int taken = 0;                   // the last frame made ahead was taken at its start
    uint32_t frame = 0;              // its tag
    int32_t woken = 0;               // ring limit when the workers were last woken
    int64_t copied = 0;              // samples taken from the workers, for tests and benchmarks
    int64_t made = 0;                // frames whose start took the next frame made ahead
    int64_t made_first = 0;          // of them, frame 1 after a bang
    int64_t late_publishes = 0;      // frames published after their start, for tests
    int64_t lent = 0;                // groups rendered while waiting, for tests and benchmarks
    int offline = 0;                 // waits are spent rendering later groups
    // Frames whose publish, or the making of the frame after them, found
    // every slot held: tried again at their later blocks.
    uint32_t publish_due = 0, next_due = 0;
    int publish_pending = 0, next_pending = 0;
    // Frame 1's numbers since the file was opened, as its start reads them;
    // written by the audio thread only while no job is open or taken.
    float *first_amp = nullptr, *first_freq = nullptr;
    int32_t first_n = -1;            // partials they hold, -1 none
};

namespace {

// Partial m of a slot's packed copy.
inline void put_partial(slot *s, int32_t m, float prevamp, float amp, float phase, float incr)
{
    s->prevamp[m] = prevamp;
    s->amp[m] = amp;
    s->phase[m] = phase;
    s->incr[m] = incr;
}

// The next frame's partials, exactly as the frame start and publish would
// make them: its phases are where the current frame's end moves them, with
// the loops the frame's end and start use (in place: the job's copies are
// its own, and read no more after this).
void pack_next(render_ahead *r)
{
    next_frame *j = &r->next;
    slot *s = &r->slots[j->slot];
    const render_ahead_next *in = &j->in;
    int32_t n = in->npartials;
    kestrin_wrap_phases(j->phase0, j->incr0, n, (float)in->framelen, in->tablesize);
    kestrin_increments(j->freq1, j->freq1, n, in->pitch, (float)in->tablesize, in->sr);
    int32_t m = 0;
    for (int32_t k = 0; k < n; k++) {
        float p = j->amp0[k], a = j->amp1[k];
        if (p == 0.0f && a == 0.0f)
            continue;
        put_partial(s, m++, p, a, j->phase0[k], j->freq1[k]);
    }
    // Its first groups for any worker, from now on.
    open_slot(s, m, in->nextlen, j->kernel, 0, j->ahead);
}

// Frame 1 as the frame start right after a bang makes it: the bang leaves
// every amplitude and phase +0, and frame 1's numbers are the head's.
void pack_first(render_ahead *r)
{
    next_frame *j = &r->next;
    slot *s = &r->slots[j->slot];
    const render_ahead_next *in = &j->in;
    float tablesize = (float)in->tablesize;
    int32_t m = 0;
    for (int32_t k = 0; k < in->npartials; k++) {
        float a = r->first_amp[k];
        if (a == 0.0f)
            continue;
        put_partial(s, m++, 0.0f, a, 0.0f, ((in->pitch * r->first_freq[k]) * tablesize) / in->sr);
    }
    j->in.first = 1;
    open_slot(s, m, in->nextlen, j->kernel, 0, j->ahead);
}

// The next frame for one worker, once the workers have converted its numbers.
int make_next(render_ahead *r)
{
    next_frame *j = &r->next;
    int open = kOpen;
    if (j->state.load(std::memory_order_relaxed) != kOpen || !j->state.compare_exchange_strong(open, kTaken))
        return 0;
    int got = 0;
    if (!j->cancel.load()) {
        got = j->in.numbers(j->in.numbers_ctx, j->amp1, j->freq1, j->in.npartials);
        if (got > 0) {
            pack_next(r);
        } else if (got == -1 && j->first_ok) {
            // No next frame to read ahead, most often the end of the file:
            // the start after a bang, from the end-of-file bang or another,
            // will want frame 1. (-2: the next start has read them already,
            // and made this job late; frame 1 is not what it wants.)
            pack_first(r);
            got = 1;
        }
    }
    // Dropped meanwhile: nobody renders its groups. Once made, only the audio
    // thread ends it.
    if (j->cancel.load() || got < 0) {
        r->slots[j->slot].live.store(0);
        j->state.store(kDead);
        return got > 0;
    }
    // Once stored, the job is the audio thread's again: nothing of it is read after.
    int32_t ahead = got > 0 ? r->slots[j->slot].limit.load() : 0;
    j->state.store(got > 0 ? kMade : kOpen);
    if (got > 0)
        worker_pool_wake(ahead);
    return got > 0;
}

// Renders group g unless another has started it. Its entry must hold an
// older group and nobody may be writing it: a worker that took this group
// late finds a newer one there, which the audio thread may be reading, and
// drops its own; and one that took a group the audio thread renders while it
// waits finds it started.
int render_if_free(slot *s, int32_t g)
{
    std::atomic<uint64_t> *st = &s->state[g % s->ring].v;
    uint64_t was = st->load();
    uint64_t mine = group_tag(s->epoch, g);
    if ((was & 1) || ((uint32_t)(was >> 32) == s->epoch && (int32_t)((was >> 1) & 0x7fffffff) >= g) ||
        !st->compare_exchange_strong(was, mine | 1))
        return 0;
    s->kernel(&s->run, s->out + (g % s->ring) * kGroup, group_start(s, g), group_size(s, g));
    st->store(mine);
    return 1;
}

// One group for a worker: the first one not taken of a live slot.
int work(pool_source *src)
{
    render_ahead *r = (render_ahead *)src;
    // The next frame first: its groups wait for it.
    if (make_next(r))
        return 1;
    int from = r->first_look.load(std::memory_order_relaxed);
    for (int i = 0; i < kSlots; i++) {
        slot *s = &r->slots[from < 0 ? i : (from + i) % kSlots];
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
        if (got)
            render_if_free(s, g);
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

int32_t ring_for(int32_t npartials)
{
    int32_t g = npartials / kGroup;
    return g < kMinRing ? kMinRing : g > kMaxRing ? kMaxRing : g;
}

}  // namespace

// The slots' copies of the partials, for up to npartials.
static int make_arrays(render_ahead *r, int32_t npartials)
{
    size_t stride = padded(npartials > 0 ? npartials : 1);
    // Four a slot, the packed order they share, the next frame's five and
    // frame 1's two; then each slot's ring of samples and of group states.
    size_t floats = (kSlots * 4 + 1 + 5 + 2) * stride;
    int32_t ring = ring_for(npartials);
    size_t ring_floats = (size_t)ring * kGroup;
    size_t states_at = (floats + kSlots * ring_floats) * sizeof(float);
    size_t bytes = states_at + (size_t)kSlots * ring * sizeof(group_state);
    // Mapped, every page in memory: the signal routine meets no fresh page,
    // and the block goes back to the system with the object.
    float *arrays = (float *)kestrin_map_resident(bytes);
    if (!arrays)
        return 0;
    r->capacity = npartials;
    r->arrays = arrays;
    r->arrays_bytes = bytes;
    group_state *states = (group_state *)((char *)arrays + states_at);
    int32_t *order = (int32_t *)(arrays + (size_t)kSlots * 4 * stride);
    for (int32_t k = 0; k < npartials; k++)
        order[k] = k;
    for (int i = 0; i < kSlots; i++) {
        slot *s = &r->slots[i];
        float *a = arrays + (size_t)i * 4 * stride;
        s->prevamp = a;
        s->amp = a + stride;
        s->phase = a + 2 * stride;
        s->incr = a + 3 * stride;
        s->order = order;
        s->ring = ring;
        s->out = arrays + floats + (size_t)i * ring_floats;
        s->state = states + (size_t)i * ring;
        for (int32_t j = 0; j < ring; j++)
            new (&s->state[j]) group_state{~(uint64_t)0 - 1};  // no group, not being written
    }
    float *a = arrays + ((size_t)kSlots * 4 + 1) * stride;
    r->next.amp0 = a;
    r->next.phase0 = a + stride;
    r->next.incr0 = a + 2 * stride;
    r->next.amp1 = a + 3 * stride;
    r->next.freq1 = a + 4 * stride;
    r->first_amp = a + 5 * stride;
    r->first_freq = a + 6 * stride;
    r->first_n = -1;
    return 1;
}

// A slot no worker reads, that is not the current frame's nor held by the
// next frame's job; -1 when there is none.
static int free_slot(const render_ahead *r)
{
    int st = r->next.state.load();
    int held = st == kOpen || st == kTaken || st == kMade ? r->next.slot : -1;
    for (int i = 0; i < kSlots; i++)
        if (i != r->cur && i != held && r->slots[i].users.load() == 0)
            return i;
    return -1;
}

render_ahead *render_ahead_new(int32_t npartials, const float *table)
{
    void *mem = worker_pool_alloc(sizeof(render_ahead));
    if (!mem)
        return nullptr;
    render_ahead *r = new (mem) render_ahead();
    r->src.work = work;
    for (int i = 0; i < kSlots; i++)
        r->slots[i].run.table = table;
    if (!make_arrays(r, npartials) || !worker_pool_add(&r->src)) {
        render_ahead_free(r);
        return nullptr;
    }
    return r;
}

// With no worker inside: nothing live, no next frame.
static void stop_all(render_ahead *r)
{
    for (int i = 0; i < kSlots; i++)
        r->slots[i].live.store(0);
    r->next.state.store(kNone);
}

int render_ahead_grow(render_ahead *r, int32_t npartials)
{
    render_ahead_cut(r);
    worker_pool_remove(&r->src);
    stop_all(r);
    // The old copies go before the new are made, as the object's own arrays do.
    kestrin_unmap(r->arrays, r->arrays_bytes);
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
    kestrin_unmap(r->arrays, r->arrays_bytes);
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

int32_t render_ahead_lead(const render_ahead *r)
{
    return r ? r->slots[0].ring * kGroup : 0;
}

int64_t render_ahead_made(const render_ahead *r)
{
    return r ? r->made : 0;
}

int64_t render_ahead_made_first(const render_ahead *r)
{
    return r ? r->made_first : 0;
}

int64_t render_ahead_late_publishes(const render_ahead *r)
{
    return r ? r->late_publishes : 0;
}

int render_ahead_next_made(const render_ahead *r)
{
    return r && r->next.state.load() == kMade;
}

int render_ahead_next_making(const render_ahead *r)
{
    int st = r ? r->next.state.load() : kNone;
    return st == kOpen || st == kTaken;
}

void render_ahead_settle(render_ahead *r)
{
    if (!r)
        return;
    render_ahead_cut(r);
    worker_pool_remove(&r->src);
    stop_all(r);
    worker_pool_add(&r->src);  // has room: this source just left it
}

int render_ahead_pays(int32_t nactive, int32_t framelen)
{
    if (worker_pool_forced())
        return nactive > 0;
    return nactive >= kPaysFrom && framelen >= 4 * kGroup;
}

int render_ahead_publish(render_ahead *r, const bank_run *run, bank_kernel kernel, uint32_t frame, int32_t count)
{
    render_ahead_cut(r);
    // No arrays after a grow that found no memory: no ring to render into either.
    if (!r->arrays || run->nactive > r->capacity || !render_ahead_pays(run->nactive, run->framelen))
        return 0;
    int i = free_slot(r);
    if (i < 0) {
        r->publish_due = frame;
        r->publish_pending = 1;
        return 0;
    }
    slot *s = &r->slots[i];
    // Every partial sounds in a dense frame: the list is 0, 1, 2, ... (it
    // rises, so its last entry tells), and the copy is four copies.
    int32_t m = run->nactive;
    if (run->active[m - 1] == m - 1) {
        memcpy(s->prevamp, run->prevamp, (size_t)m * sizeof(float));
        memcpy(s->amp, run->amp, (size_t)m * sizeof(float));
        memcpy(s->phase, run->phase, (size_t)m * sizeof(float));
        memcpy(s->incr, run->incr, (size_t)m * sizeof(float));
    } else {
        for (int32_t a = 0; a < m; a++) {
            int32_t k = run->active[a];
            put_partial(s, a, run->prevamp[k], run->amp[k], run->phase[k], run->incr[k]);
        }
    }
    open_slot(s, run->nactive, run->framelen, kernel, count, s->ring * kGroup);
    int32_t limit = s->limit.load();
    r->cur = i;
    r->first_look.store(i, std::memory_order_relaxed);
    r->frame = frame;
    r->woken = limit;
    r->late_publishes += count > 0;
    worker_pool_wake(limit - group_of(s, count));
    return 1;
}

int render_ahead_publish_due(const render_ahead *r, uint32_t frame)
{
    return r->publish_pending && r->publish_due == frame && r->cur < 0;
}

int render_ahead_next_due(const render_ahead *r, uint32_t frame)
{
    return r->next_pending && r->next_due == frame;
}

void render_ahead_next_later(render_ahead *r, uint32_t frame)
{
    r->next_due = frame;
    r->next_pending = 1;
}

void render_ahead_cut(render_ahead *r)
{
    r->publish_pending = 0;
    if (r->cur >= 0) {
        r->slots[r->cur].live.store(0);
        r->cur = -1;
        r->first_look.store(-1, std::memory_order_relaxed);
    }
}

// A made frame that will not be taken: its groups are of no use.
static void end_next(render_ahead *r)
{
    r->slots[r->next.slot].live.store(0);
    r->next.state.store(kDead);
}

void render_ahead_drop_next(render_ahead *r)
{
    next_frame *j = &r->next;
    j->cancel.store(1);
    int open = kOpen;
    // A made frame is the audio thread's alone; an open one a worker may take.
    if (!j->state.compare_exchange_strong(open, kDead) && open == kMade)
        end_next(r);
}

void render_ahead_bang(render_ahead *r)
{
    render_ahead_cut(r);
    r->next_pending = 0;
    next_frame *j = &r->next;
    // Frame 1 made ahead is what the next start wants; anything else is not.
    if (!(j->state.load() == kMade && j->in.first))
        render_ahead_drop_next(r);
}

void render_ahead_open(render_ahead *r)
{
    render_ahead_cut(r);
    r->next_pending = 0;
    render_ahead_drop_next(r);
    r->first_n = -1;
}

void render_ahead_speculate(render_ahead *r, const render_ahead_next *in, const float *amp,
                            const float *phase, const float *incr, const float *freq1,
                            bank_kernel kernel)
{
    next_frame *j = &r->next;
    render_ahead_drop_next(r);
    r->next_pending = 0;
    if (!r->arrays || in->npartials > r->capacity)
        return;
    int st = j->state.load();
    if (st == kOpen || st == kTaken) {
        // A slow worker still has the last one.
        r->next_due = in->frame;
        r->next_pending = 1;
        return;
    }
    // Frame 1's numbers, kept once a file: no worker reads them now.
    if (freq1 && r->first_n != in->npartials) {
        memcpy(r->first_amp, amp, in->npartials * sizeof(float));
        memcpy(r->first_freq, freq1, in->npartials * sizeof(float));
        r->first_n = in->npartials;
    }
    int i = free_slot(r);
    if (i < 0) {
        r->next_due = in->frame;
        r->next_pending = 1;
        return;
    }
    j->in = *in;
    j->in.first = 0;
    j->slot = i;
    j->kernel = kernel;
    j->first_ok = r->first_n == in->npartials;
    j->ahead = r->taken ? r->slots[i].ring * kGroup : kNextSamples;
    memcpy(j->amp0, amp, in->npartials * sizeof(float));
    memcpy(j->phase0, phase, in->npartials * sizeof(float));
    memcpy(j->incr0, incr, in->npartials * sizeof(float));
    j->cancel.store(0);
    j->state.store(kOpen);
    worker_pool_wake(1);
}

int render_ahead_adopt(render_ahead *r, const render_ahead_next *key, const bank_run *run,
                       bank_kernel kernel, uint32_t frame)
{
    next_frame *j = &r->next;
    render_ahead_cut(r);
    if (j->state.load() != kMade)
        return 0;
    slot *s = &r->slots[j->slot];
    const render_ahead_next *in = &j->in;
    // Made for this frame start with what it latched. Frame 1 made for a
    // restart is for the start right after a bang alone; a frame made as the
    // current one's successor is right at any start that follows it, frame
    // 1's after frames held for the disk too, since a bang drops it.
    if (j->cancel.load() || in->frame != key->frame || (in->first && !key->first) || in->nextlen != key->nextlen ||
        in->npartials != key->npartials ||
        memcmp(&in->speed, &key->speed, sizeof in->speed) != 0 ||
        memcmp(&in->pitch, &key->pitch, sizeof in->pitch) != 0 ||
        memcmp(&in->sr, &key->sr, sizeof in->sr) != 0 || j->kernel != kernel ||
        s->run.nactive != run->nactive || s->run.framelen != run->framelen) {
        end_next(r);
        r->taken = 0;
        return 0;
    }
    r->taken = 1;
    j->state.store(kNone);
    // Its groups are this frame's now: the workers go on from where they are.
    int32_t ahead = s->limit.load();
    int32_t limit = s->ngroups < s->ring ? s->ngroups : s->ring;
    s->limit.store(limit);
    r->cur = j->slot;
    r->first_look.store(j->slot, std::memory_order_relaxed);
    r->frame = frame;
    r->woken = limit;
    r->made++;
    r->made_first += in->first;
    if (limit > ahead)
        worker_pool_wake(limit - ahead);
    return 1;
}

// Offline, while a worker finishes group g: a later group of the frame that
// nobody has started, rendered here, from the frame's last down, so that the
// wait adds to the work done. 1 when there was one.
static int render_later(slot *s, int32_t g)
{
    int32_t next = s->next.load();
    for (int32_t h = s->limit.load() - 1; h > g && h >= next; h--)
        if (render_if_free(s, h))
            return 1;
    return 0;
}

void render_ahead_offline(render_ahead *r, int on)
{
    r->offline = on;
}

int64_t render_ahead_lent(const render_ahead *r)
{
    return r ? r->lent : 0;
}

int32_t render_ahead_take(render_ahead *r, uint32_t frame, float *out, int32_t count, int32_t len)
{
    if (r->cur < 0 || r->frame != frame)
        return -len;
    slot *s = &r->slots[r->cur];
    int32_t g = group_of(s, count), within = count - group_start(s, g);
    int32_t n = group_size(s, g) - within < len ? group_size(s, g) - within : len;
    std::atomic<uint64_t> *st = &s->state[g % s->ring].v;
    uint64_t done = group_tag(s->epoch, g);
    // A worker is writing it: worth a few microseconds' wait, no more. On a
    // loaded machine that worker may have lost its core, and a longer wait
    // measured worse than rendering the group again.
    for (int spin = 0; spin < kWaitSpins && st->load() == (done | 1); spin++) {
        if (r->offline && render_later(s, g)) {
            r->lent++;
            continue;
        }
        os_pause();
    }
    if (st->load() == done) {
        memcpy(out, s->out + (g % s->ring) * kGroup + within, n * sizeof(float));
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
    int32_t limit = group_of(s, count) + s->ring;
    if (limit > s->ngroups)
        limit = s->ngroups;
    if (limit <= s->limit.load())
        return;
    s->limit.store(limit);
    // Woken again once a quarter of the ring has room, not every block, and
    // for the frame's last groups however few: workers that found nothing
    // are asleep.
    if (limit - r->woken >= s->ring / 4 || limit == s->ngroups) {
        worker_pool_wake(limit - r->woken);
        r->woken = limit;
    }
}
