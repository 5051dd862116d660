// The analysis file's bytes, read ahead of the reader on a thread of their
// own, so that the audio thread takes them from memory. The head of the file
// is kept from the start: a restart replays it with no disk access while the
// thread reads on from where it ends. One producer (the thread), one consumer
// (the thread that plays and restarts). Host-free, for tests and tools.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct read_ahead;

// Sizes in bytes; 0 takes the default. Tests make them tiny so that reads end
// at every byte of a text.
struct read_ahead_sizes {
    size_t head;   // kept at least (default 512 KiB), more when the head must hold head_tokens
    size_t ring;   // ahead of the reader at most (default 8 MiB, or four heads of head_tokens)
    size_t read;   // one read of the disk (default 256 KiB)
    size_t head_tokens;  // white-space separated tokens the head holds at least
    // Reads as read() does; the system's read() when NULL. Tests slow it down.
    long (*read_fn)(int fd, void *buf, size_t n);
};

// Reads the head from byte offset start of fd (blocking: a control message's
// work) and, unless the file ended within it, starts the thread to read on.
// fd stays the caller's, and must stay open until read_ahead_free. NULL when
// memory or the thread cannot be had.
read_ahead *read_ahead_new(int fd, uint64_t start, const read_ahead_sizes *sizes);

// Stops the thread, waiting for the read in progress, and frees everything.
void read_ahead_free(read_ahead *ra);

// The next take starts again at the head. Never blocks.
void read_ahead_restart(read_ahead *ra);

// Copies up to max of the next bytes into dst and returns how many; 0 at the
// end of the file. Waits only when no byte is there yet.
size_t read_ahead_take(read_ahead *ra, char *dst, size_t max);

// Takes that had to wait for the disk.
uint64_t read_ahead_waits(const read_ahead *ra);

// KESTRIN_READ_AHEAD="HEAD,RING,READ" in bytes, for tests in the real host;
// zeros when unset.
read_ahead_sizes read_ahead_sizes_from_env(void);
