#include "runtime/worker_pool.h"

#include <stdlib.h>

#include <atomic>

#include "runtime/aligned_memory.h"
#include "runtime/core_claims.h"
#include "runtime/os_thread.h"

namespace {

const int kMaxWorkers = 64;
const int kMaxSources = 1024;
// A worker that found nothing keeps looking this long before it sleeps, so
// that the next frame start a few blocks later finds it awake (a frame of
// N 511 comes every 0.1 to 0.3 ms when Pd renders faster than real time).
const int64_t kSpinUs = 300;
// Posts the waker makes itself; each woken worker passes up to two more on.
// One: in a virtual machine a post that wakes a sleeping worker cost the
// audio thread 10 to 400 us, and the three at a W 1024 frame start made
// its 99th percentile block 200 us instead of 130.
const int kDirectWakes = 1;
// Workers beyond the process's share run only while no other process holds
// cores; whether one does is looked at this often, and a parked worker
// sleeps in slices this long, so that the pool's stop never waits long.
const int64_t kProbeUs = 100000;
const int64_t kParkUs = 10000;
// Partials one worker renders in real time, about: 15 workers rendered a
// frame of 65535 at 3.5 times real time on a 16-core machine. Records for
// more than the workers can render add memory (9 MB an object at 65535),
// not sound: the audio thread renders what they do not.
const int64_t kPartialsPerWorker = 16384;
// Workers that look for work: one for every this many partials the records
// hold, all of them while none are held or KESTRIN_THREADS sets the count;
// the others park. Workers that find nothing keep looking (kSpinUs), at the
// same few groups: at one object of N 511 in pd -batch, four rendered 20 s
// in 0.20 s, fourteen in 0.36 s. Offline, where only speed counts, more:
// six rendered it 1.15 to 1.28 times as fast as four, and nine (with the
// audio thread rendering while it waits) 1.10 times as fast as six, eleven
// no faster; at N 2047 twelve of 14 configured 1.16 times as fast as all
// 14, at N 1023 as fast, at N 65535 0.94 times; in real time four keep
// ahead as well, and two more spinning took 35 % more CPU time.
const int64_t kPartialsPerLooker = 128;
const int64_t kPartialsPerLookerOffline = 57;

std::atomic<pool_source *> sources[kMaxSources];
// Counts each worker's passes over the sources, odd while it is in one: a
// removed source is free once every worker has been seen out of the pass it
// was in, as a pass that starts later finds the source gone. A count at each
// pass and piece of work, not a store at every source looked at (each a full
// fence, with two sources an object).
struct alignas(64) worker_place {
    std::atomic<uint64_t> pass;
};
worker_place inside[kMaxWorkers];
std::atomic<int> nsources{0};   // entries in use are below this

std::atomic<int> stopping{0};
std::atomic<int> sleepers{0};
std::atomic<uint32_t> wakes{0}; // counts wake calls, so a worker about to sleep sees new work
std::atomic<int> to_wake{0};    // workers still to be woken by the ones already woken
// Objects of several Pd instances acquire and release from their own
// threads: os_process_lock keeps the start and stop of the threads whole. The
// signal routine never takes it; its callers hold a user, so sem and nthreads
// stay as the acquire that let them in left them.
struct process_hold {
    process_hold() { os_process_lock(); }
    ~process_hold() { os_process_unlock(); }
};
os_sem *sem = nullptr;
os_thread *threads[kMaxWorkers];
int nthreads = 0;
int shared = 0;                 // workers from `shared` on are the spare ones
std::atomic<int> alone{0};      // the spare ones may run
std::atomic<int> lookers{kMaxWorkers};  // workers from this one on park
std::atomic<int64_t> next_probe{0};
std::atomic<int> parked{0};
std::atomic<int> users{0};      // acquire calls not yet released; changed under the process lock
std::atomic<int> configured{-1}, forced{0};
int64_t reserved = 0;           // partials granted by worker_pool_reserve; under the process lock
int offline = 0;                // the latest reserve was for a host that renders offline
std::atomic<int64_t> held{0};   // reserved, for readers that may not lock

void configure(void)
{
    const char *want = getenv("KESTRIN_THREADS");
    if (want && *want) {
        long k = strtol(want, nullptr, 10);
        configured.store(k < 0 ? 0 : k > kMaxWorkers ? kMaxWorkers : (int)k);
        forced.store(1);
    } else {
        // What a process alone on the machine gets; the claims decide at the start.
        int n = os_ncores() - 1;
        configured.store(n < 1 ? 1 : n > kMaxWorkers ? kMaxWorkers : n);
        forced.store(0);
    }
}

// Under the process lock, once reserved or the configuration changed.
void count_lookers(void)
{
    int64_t per = offline ? kPartialsPerLookerOffline : kPartialsPerLooker;
    int64_t n = (reserved + per - 1) / per;
    // Offline the audio thread renders as it waits, and the read-ahead's
    // thread reads: two of the workers' cores are left to them.
    int most = configured.load() - 2;
    if (offline && n > most)
        n = most > 1 ? most : 1;
    held.store(reserved);
    lookers.store(forced.load() || reserved <= 0 ? kMaxWorkers : n > kMaxWorkers ? kMaxWorkers : (int)n);
}

// Workers for this start: as many as forced, else the machine's share and
// the spare ones beyond it.
int claim_workers(void)
{
    if (forced.load()) {
        shared = configured.load();
        return shared;
    }
    int n = core_claims_take();
    if (n == 0) {
        core_claims_give_back();
        configured.store(0);
        shared = 0;
        return 0;
    }
    shared = n > kMaxWorkers ? kMaxWorkers : n;
    n += core_claims_spare();
    configured.store(n > kMaxWorkers ? kMaxWorkers : n);
    alone.store(core_claims_alone());
    next_probe.store(os_now_us() + kProbeUs);
    return configured.load();
}

// Whether the spare workers may run now; one of them looks again when the
// last look is old.
int spares_run(void)
{
    int64_t now = os_now_us(), due = next_probe.load(std::memory_order_relaxed);
    if (now >= due && next_probe.compare_exchange_strong(due, now + kProbeUs))
        alone.store(core_claims_alone());
    return alone.load(std::memory_order_relaxed);
}

// One pass over the sources, starting at a worker's own place so that the
// workers spread over the objects. Returns 1 when some work was done.
int one_pass(int start)
{
    inside[start].pass.fetch_add(1);  // odd: in a pass
    int n = nsources.load();
    int did = 0;
    for (int i = 0; i < n; i++) {
        pool_source *src = sources[(start + i) % n].load();
        if (src && src->work(src)) {
            did = 1;
            // A new pass after each piece of work, so that a removal waits
            // for one piece at most.
            inside[start].pass.fetch_add(2);
        }
    }
    inside[start].pass.fetch_add(1);
    return did;
}

void worker_main(void *arg)
{
    int me = (int)(intptr_t)arg;
    int spare = me >= shared;
    int64_t idle_since = os_now_us();
    while (!stopping.load()) {
        if ((spare && !spares_run()) || me >= lookers.load(std::memory_order_relaxed)) {
            // Another process holds cores: its share is its own. Or the
            // objects' partials keep fewer workers busy.
            parked.fetch_add(1);
            os_sleep_us(kParkUs);
            parked.fetch_sub(1);
            idle_since = os_now_us();
            continue;
        }
        uint32_t seen = wakes.load();
        if (one_pass(me)) {
            idle_since = os_now_us();
            continue;
        }
        if (os_now_us() - idle_since < kSpinUs) {
            os_pause();
            continue;
        }
        // Counted as asleep before the last look, so a wake either sees this
        // sleeper or this worker sees the wake.
        sleepers.fetch_add(1);
        if (wakes.load() == seen && !stopping.load()) {
            os_sem_wait(sem);
            // Each woken worker wakes up to two more that the waker asked
            // for, so the audio thread posts once.
            for (int more = 0; more < 2; more++) {
                int p = to_wake.load();
                while (p > 0 && !to_wake.compare_exchange_weak(p, p - 1)) {
                }
                if (p <= 0 || sleepers.load() <= 1)
                    break;
                os_sem_post(sem);
            }
            // A worker that may not run passes its wake on.
            if (((spare && !spares_run()) || me >= lookers.load()) && sleepers.load() > 1)
                os_sem_post(sem);
        }
        sleepers.fetch_sub(1);
        idle_since = os_now_us();
    }
}

}  // namespace

int worker_pool_workers(void)
{
    process_hold hold;
    if (users == 0)
        configure();
    return users > 0 ? nthreads : configured.load();
}

// Read in the signal routine by objects that hold the pool, for which it is
// configured already: they take no lock. While no one holds it, as the next
// first acquire will configure it.
int worker_pool_forced(void)
{
    if (users.load() == 0) {
        process_hold hold;
        if (users == 0)
            configure();
    }
    return forced.load();
}

int worker_pool_acquire(void)
{
    process_hold hold;
    if (users == 0) {
        configure();
        count_lookers();  // KESTRIN_THREADS may have changed since
        if (claim_workers() == 0)
            return 0;
        sem = os_sem_new();
        if (!sem) {
            core_claims_give_back();
            return 0;
        }
        stopping.store(0);
        for (int i = 0; i < kMaxWorkers; i++)
            inside[i].pass.store(0);
        for (nthreads = 0; nthreads < configured; nthreads++) {
            threads[nthreads] = os_thread_start(worker_main, (void *)(intptr_t)nthreads);
            if (!threads[nthreads])
                break;
        }
        if (nthreads == 0) {
            os_sem_free(sem);
            sem = nullptr;
            core_claims_give_back();
            return 0;
        }
    }
    users++;
    return 1;
}

void worker_pool_release(void)
{
    process_hold hold;
    if (users == 0 || --users > 0)
        return;
    stopping.store(1);
    for (int i = 0; i < nthreads; i++)
        os_sem_post(sem);
    for (int i = 0; i < nthreads; i++)
        os_thread_join(threads[i]);
    nthreads = 0;
    os_sem_free(sem);
    sem = nullptr;
    sleepers.store(0);
    core_claims_give_back();
}

void *worker_pool_alloc(size_t size)
{
    if (!worker_pool_acquire())
        return nullptr;
    void *mem = kestrin_aligned_alloc(64, (size + 63) & ~(size_t)63);
    if (!mem)
        worker_pool_release();
    return mem;
}

void worker_pool_free(void *mem)
{
    kestrin_aligned_free(mem);
    worker_pool_release();
}

int worker_pool_add(pool_source *src)
{
    int n = nsources.load();
    for (int i = 0; i < kMaxSources; i++) {
        pool_source *none = nullptr;
        if (sources[i].compare_exchange_strong(none, src)) {
            // Raised, never lowered: two objects adding at once each leave
            // their own entry below the bound.
            while (n < i + 1 && !nsources.compare_exchange_weak(n, i + 1)) {
            }
            return 1;
        }
    }
    return 0;
}

void worker_pool_remove(pool_source *src)
{
    int n = nsources.load();
    for (int i = 0; i < n; i++) {
        pool_source *mine = src;
        if (sources[i].compare_exchange_strong(mine, nullptr)) {
            // A worker that loaded src before it went may still be inside it,
            // in the pass it is in now.
            for (int w = 0; w < nthreads; w++) {
                uint64_t p = inside[w].pass.load();
                if (p & 1)
                    while (inside[w].pass.load() == p)
                        os_yield();
            }
            return;
        }
    }
}

// Under the process lock.
static int64_t room(void)
{
    if (users == 0)
        configure();
    return (users > 0 ? nthreads : configured.load()) * kPartialsPerWorker;
}

int worker_pool_reserve(int32_t partials, int any)
{
    process_hold hold;
    int64_t most = room();
    if (!any && !forced.load() && reserved > 0 && reserved + partials > most)
        return 0;
    reserved += partials;
    offline = any;
    count_lookers();
    return 1;
}

void worker_pool_unreserve(int32_t partials)
{
    process_hold hold;
    reserved -= partials;
    count_lookers();
}

int worker_pool_share(int32_t partials)
{
    int64_t looking = lookers.load(std::memory_order_relaxed);
    int64_t workers = configured.load(std::memory_order_relaxed);
    if (looking > workers)
        looking = workers;
    int64_t all = held.load(std::memory_order_relaxed);
    if (all < partials)
        all = partials;
    if (looking <= 0 || partials <= 0)
        return 1;
    return (int)((looking * partials + all - 1) / all);
}

int64_t worker_pool_room(void)
{
    process_hold hold;
    return room();
}

void worker_pool_wake(int n)
{
    if (!sem)
        return;
    wakes.fetch_add(1);
    int s = sleepers.load();
    if (n > s)
        n = s;
    if (n <= 0)
        return;
    // The woken pass the rest on.
    int now = n < kDirectWakes ? n : kDirectWakes;
    to_wake.store(n - now);
    for (int i = 0; i < now; i++)
        os_sem_post(sem);
}

int worker_pool_asleep(void)
{
    return sleepers.load();
}

int worker_pool_parked(void)
{
    return parked.load();
}
