// Threads and a wake-up signal for the object's helper threads, the same on
// Linux, Windows and macOS. Host-free.
#pragma once

#include <stdint.h>

struct os_sem;
struct os_thread;

// A counting semaphore; NULL when it cannot be made.
os_sem *os_sem_new(void);
void os_sem_free(os_sem *s);
// Never blocks: safe to call from the audio thread.
void os_sem_post(os_sem *s);
// Sleeps until a post.
void os_sem_wait(os_sem *s);

// Starts fn(arg) on a new thread at ordinary priority, a step below on Linux
// and Windows (never the real-time priority of the thread that starts it);
// NULL when it cannot be made.
os_thread *os_thread_start(void (*fn)(void *), void *arg);
// Waits for the thread's function to return, then frees the handle.
void os_thread_join(os_thread *t);
// Frees the handle at once; the thread runs on and its resources go when fn
// returns.
void os_thread_detach(os_thread *t);

// Lowers the calling thread below the host's own, for long work that must
// not take the core from it.
void os_thread_background(void);

// One lock for the process, held briefly outside the signal routine while a
// shared helper starts or stops, when threads of several Pd instances may
// ask at once.
void os_process_lock(void);
void os_process_unlock(void);

// Cores the machine has, at least 1.
int os_ncores(void);

// Gives the core to another thread for a moment (outside the signal routine).
void os_yield(void);

// A steady clock in microseconds, for how long a thread has been idle.
int64_t os_now_us(void);

// Sleeps about us microseconds (outside the signal routine).
void os_sleep_us(int64_t us);

// A short pause in a loop that polls memory another core writes; never
// leaves the core.
void os_pause(void);
