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
// at every byte of a text. By default the head and the ring follow the file's
// frames (their bytes, measured in the head) and its playback time, within
// caps that no file's shape can push past a few MB.
struct read_ahead_sizes {
    size_t head;   // kept at least (default 64 KiB), more when the head must hold head_tokens
                   // and a quarter of a second of playback (that part at most 512 KiB)
    size_t ring;   // ahead of the reader at most (default a second of playback within
                   // 1 MiB, but a frame and a read at least, and no more than the file
                   // holds past the head; mapped from the system)
    size_t read;   // one read of the disk (default 256 KiB)
    size_t head_tokens;  // white-space separated tokens the head holds at least
    // Reads as read() does; the system's read() when NULL. Tests slow it down.
    long (*read_fn)(int fd, void *buf, size_t n);
    size_t frame_tokens;       // tokens in a frame (2 per partial): the head holds two frames
    double frames_per_second;  // frames a second of playback takes, for the sizes by time
    // Keeps the text as short as it reads: each run of white space as its
    // first byte, and nothing after a byte that no number holds (the reader
    // stops there). Numbers, failures and the frame where a file stops are
    // those of the whole text; only the bytes taken differ.
    int squeeze;
};

// Starts the thread that reads the head from byte offset start of fd and then,
// unless the file ended within it, reads on. Never reads itself: returns at
// once. The record reads a copy of fd, so the caller may close its own at
// any time. NULL when memory, the copy or the thread cannot be had.
read_ahead *read_ahead_new(int fd, uint64_t start, const read_ahead_sizes *sizes);

// Returns at once, even while a read is stuck: the thread stops after the
// read in progress and frees what it holds then (or when the process ends).
void read_ahead_free(read_ahead *ra);

// Records in the process not yet freed, by their threads either: a leak check
// waits for 0 first.
int read_ahead_live(void);

// The next take starts again at the head. Never blocks.
void read_ahead_restart(read_ahead *ra);

// Copies up to max of the next bytes into dst and returns how many; 0 at the
// end of the file. Waits only when no byte is there yet (the head included),
// and never in no-wait mode, where 0 may also mean none is there yet.
size_t read_ahead_take(read_ahead *ra, char *dst, size_t max);

// Takes that had to wait for the disk.
uint64_t read_ahead_waits(const read_ahead *ra);

// Bytes of the ring once the head is read (0 before, and for a file that
// ends within the head), for tests: the default is no more than the file
// holds past the head, or the head's frames and a read if that is more.
size_t read_ahead_ring_size(const read_ahead *ra);
// Bytes of the head once read (0 before), for tests.
size_t read_ahead_head_size(const read_ahead *ra);

// No-wait mode on or off (off when made), for a consumer that must never
// sleep and asks read_ahead_ready first.
void read_ahead_set_no_wait(read_ahead *ra, int no_wait);

// 1 when the bytes of the play's first `tokens` white-space ended tokens,
// counted from the head's start, are all in memory, or the file ends within
// what is there; takes up to them then need no disk. Never blocks. Also 1
// when they can never all be there, the ring being full short of them (a
// token longer than the ring): the takes up to the next call then wait for
// the disk, as outside no-wait mode, so that the text is read whole.
int read_ahead_ready(read_ahead *ra, uint64_t tokens);

// KESTRIN_READ_AHEAD="HEAD,RING,READ" in bytes, for tests in the real host;
// zeros when unset.
read_ahead_sizes read_ahead_sizes_from_env(void);
