// One pool of worker threads for every kestrin~ in the process. Objects
// register a source of work; idle workers ask each source for one piece of
// work at a time and sleep when none has any. Host-free.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A source of work: work() does one piece and returns 1, or returns 0 when it
// has nothing to do. Called from any worker, concurrently.
struct pool_source {
    int (*work)(pool_source *src);
};

// How the pool runs, from KESTRIN_THREADS, read when the first user arrives:
// unset, the process's share of the machine's cores (core_claims.h), and
// the rest of them while no other process holds any, used where a frame's
// work pays for it, and no pool when no core is free; K, K
// workers used for every frame; 0, no pool. Workers run at ordinary priority.
int worker_pool_workers(void);  // workers the pool has or would have
int worker_pool_forced(void);   // 1 when KESTRIN_THREADS sets the count

// Users of the pool (outside the signal routine). The first acquire starts
// the threads; the last release stops and joins them. acquire returns 0 when
// there is no pool (KESTRIN_THREADS=0, or no thread could be made).
int worker_pool_acquire(void);
void worker_pool_release(void);

// A record of size bytes for a source, 64-byte aligned, for which the pool is
// acquired: NULL (and nothing acquired) when there is no pool or no memory.
// free gives both back; remove the source first.
void *worker_pool_alloc(size_t size);
void worker_pool_free(void *mem);

// Adds a source; returns 0 when the registry is full. remove waits until no
// worker is inside src->work(), so src may be freed after it.
int worker_pool_add(pool_source *src);
void worker_pool_remove(pool_source *src);

// Room for partials in the sources' records, process-wide, outside the
// signal routine: granted while the sum stays within what the workers can
// render in real time, or when nothing is held; always when `any` (a host
// that renders offline, where more records are more speed) or when
// KESTRIN_THREADS sets the count. 0 when refused: play without the pool.
// Unless the count is set, the sum also sets how many workers look for
// work (one for every 128 partials, or 57 and at most all but two of the
// workers when the latest reserve had `any`); the rest park.
int worker_pool_reserve(int32_t partials, int any);
void worker_pool_unreserve(int32_t partials);
int64_t worker_pool_room(void);  // the bound on that sum, for tests

// The workers looking for work that a record of `partials` partials has to
// itself, by its part of all the partials held; at least 1. Never blocks:
// safe in the signal routine. Tells how finely to cut a frame's work.
int worker_pool_share(int32_t partials);

// Tells up to n sleeping workers that there is new work. Never blocks: safe
// in the signal routine.
void worker_pool_wake(int n);

// Workers now asleep, and ones parked (spare ones while another process
// holds cores, and those the reserved partials do not need), for tests.
int worker_pool_asleep(void);
int worker_pool_parked(void);
