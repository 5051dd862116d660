// The analysis file: "open", bang and the frame advance.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include "runtime/mapped_memory.h"
#include "runtime/nonfinite.h"
#include "file/analysis_reader.h"
#include "file/analysis_stream.h"
#include "file/frame_parse.h"
#include "object/kestrin.h"
#include "file/read_ahead.h"
#include "synth/render_ahead.h"
#include "runtime/worker_pool.h"

// Each array starts on a 64-byte boundary, for the vector kernels.
static size_t bank_stride(int32_t n)
{
    return ((size_t)n + 15) & ~(size_t)15;
}

// Five partial arrays, then the list of partials that are not silent: mapped
// with every page in memory, so that the signal routine meets no fresh page
// in them and they go back to the system with the object.
static size_t bank_bytes(int32_t n)
{
    return 6 * bank_stride(n) * sizeof(float);
}

void kestrin_free_bank(t_kestrin *x)
{
    kestrin_unmap(x->x_bank, bank_bytes(x->x_npartials));
    x->x_bank = NULL;
}

// Binary mode: Windows' text mode would end the file at a ^Z and drop the
// '\r's, which the reader takes as white space anyway. Names are UTF-8, as
// Pd's symbols are; Windows opens those only through the wide form.
static FILE *open_read(const char *path)
{
#ifdef _WIN32
    wchar_t wide[MAXPDSTRING];
    if (!MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, MAXPDSTRING))
        return NULL;
    return _wfopen(wide, L"rb");
#else
    return fopen(path, "rb");
#endif
}

// Some systems open a folder for reading; its first read then fails (EISDIR).
static int unreadable(FILE *f)
{
    int c = getc(f);
    if (c == EOF)
        return ferror(f);
    ungetc(c, f);
    return 0;
}

// The name as given first, then as Pd's own file objects find it: a relative
// name in the patch's folder and on Pd's search path, a leading "~" expanded.
// The file is opened again by the path Pd found, not from Pd's descriptor,
// which on Windows may belong to another C runtime.
static FILE *open_analysis_file(t_kestrin *x, const char *name)
{
    FILE *f = open_read(name);
    if (!f) {
        char dir[MAXPDSTRING];
        char *base;
        int fd = canvas_open(x->x_canvas, name, "", dir, &base, MAXPDSTRING, 0);
        if (fd >= 0) {
            sys_close(fd);
            char path[2 * MAXPDSTRING + 1];
            // Pd splits the path at its last slash; with none, base is all of it.
            snprintf(path, sizeof path, "%s%s%s", base == dir ? "" : dir, base == dir ? "" : "/",
                     base);
            f = open_read(path);
        }
    }
    if (f && unreadable(f)) {
        fclose(f);
        f = NULL;
    }
    return f;
}

// Returns at once: the read-ahead reads its own copy of the descriptor, and
// its thread lets go of it when the read under way returns.
void kestrin_close(t_kestrin *x)
{
    if (x->x_disk) {
        x->x_waits += read_ahead_waits(x->x_disk);
        read_ahead_free(x->x_disk);
        x->x_disk = NULL;
    }
    if (x->x_file) {
        fclose(x->x_file);
        x->x_file = NULL;
    }
    frame_parse_drop(x->x_parse);
    if (x->x_reader)
        analysis_stream_reset(x->x_reader, NULL);
}

// The head of the file after the header stays in memory for every bang: two
// frames, and a quarter of a second of playback, which the thread has to read
// on from its end before the reader gets there. The ring holds about a second
// more. Both are sized by the frames' bytes in the head and capped (see
// read_ahead.cpp); runs of white space and text after the reader's stop are
// not kept.
static read_ahead *start_read_ahead(FILE *f, const analysis_header *h)
{
    long start = ftell(f);
    if (start < 0)
        return NULL;
    float sr = sys_getsr();
    read_ahead_sizes sizes = read_ahead_sizes_from_env();
    sizes.frame_tokens = 2 * (size_t)h->npartials;
    sizes.frames_per_second = (sr > 0 ? sr : 44100.0) / h->hop;
    sizes.squeeze = 1;
    return read_ahead_new(fileno(f), (uint64_t)start, &sizes);
}

// Only the header is read here, on Pd's main thread; the thread reads the rest.
static void kestrin_open(t_kestrin *x, int argc, t_atom *argv)
{
    // A new file never plays from the middle: it waits for the next bang.
    x->x_playing = 0;
    x->x_count = 0;
    if (x->x_ahead)
        render_ahead_open(x->x_ahead);
    kestrin_close(x);

    FILE *f = NULL;
    if (argc >= 1 && argv[0].a_type == A_SYMBOL)
        f = open_analysis_file(x, atom_getsymbol(argv)->s_name);
    if (!f) {
        post("kestrin~ error: cannot open file");
        return;
    }

    analysis_header h;
    float *bank = NULL;
    if (!x->x_reader)
        x->x_reader = analysis_stream_new();  // kept for the object's life
    if (x->x_reader && analysis_read_header(f, &h)) {
        size_t stride = bank_stride(h.npartials);
        // A file of the same size keeps the arrays; otherwise the old ones go
        // back to the system before the new are mapped, so that a reopen never
        // holds both.
        if (x->x_bank && stride == bank_stride(x->x_npartials)) {
            bank = x->x_bank;
        } else {
            kestrin_free_bank(x);
            x->x_prevamp = x->x_amp = x->x_freq = x->x_phase = x->x_incr = NULL;
            x->x_active = NULL;
            x->x_npartials = 0;  // no arrays, no partials, if the allocation fails
            bank = (float *)kestrin_map_resident(bank_bytes(h.npartials));
        }
    }
    read_ahead *disk = bank ? start_read_ahead(f, &h) : NULL;
    if (!disk) {
        if (bank && bank != x->x_bank)
            kestrin_unmap(bank, bank_bytes(h.npartials));
        fclose(f);
        post("kestrin~ error: invalid analysis file");
        return;
    }

    size_t stride = bank_stride(h.npartials);
    x->x_bank = bank;
    x->x_prevamp = bank;
    x->x_amp = bank + stride;
    x->x_freq = bank + 2 * stride;
    x->x_phase = bank + 3 * stride;
    x->x_incr = bank + 4 * stride;
    x->x_active = (int32_t *)(bank + 5 * stride);
    x->x_nactive = 0;
    x->x_activeframe = x->x_framestarts - 1;  // not made for this bank
    x->x_npartials = h.npartials;
    x->x_hop = h.hop;
    x->x_file = f;
    x->x_disk = disk;
    x->x_nowait = !kestrin_disk_waits;
    read_ahead_set_no_wait(disk, x->x_nowait);
    x->x_framesread = 0;
    analysis_stream_attach(x->x_reader, disk);
    // The worker pool, for files whose frames can pay for it, while it has
    // room for their partials. The threads start with the first such object.
    int pays = render_ahead_pays(h.npartials, KESTRIN_MAX_WINDOW);
    if (pays && h.npartials > x->x_pooled) {
        // Asked for whole: an object alone in the pool is granted any size.
        worker_pool_unreserve(x->x_pooled);
        x->x_pooled = 0;
        if (worker_pool_reserve(h.npartials, kestrin_disk_waits))
            x->x_pooled = h.npartials;
        else
            kestrin_leave_pool(x);
    }
    int pooled = pays && x->x_pooled >= h.npartials;
    if (pooled && render_ahead_capacity(x->x_ahead) < h.npartials) {
        if (!x->x_ahead)
            x->x_ahead = render_ahead_new(h.npartials, x->x_table);
        else
            render_ahead_grow(x->x_ahead, h.npartials);
    }
    // Offline, as the disk's waits: no block has a deadline, so waits may render.
    if (x->x_ahead)
        render_ahead_offline(x->x_ahead, kestrin_disk_waits);
    if (frame_parse_capacity(x->x_parse) < h.npartials && (pooled || !pays)) {
        render_ahead_settle(x->x_ahead);  // no worker may still read the old parser
        frame_parse_free(x->x_parse);
        x->x_parse = frame_parse_new(h.npartials, x->x_reader);
    }
}

void kestrin_leave_pool(t_kestrin *x)
{
    render_ahead_free(x->x_ahead);  // first: its workers may read the parser's numbers
    x->x_ahead = NULL;
    frame_parse_free(x->x_parse);
    x->x_parse = NULL;
    worker_pool_unreserve(x->x_pooled);
    x->x_pooled = 0;
}

void kestrin_anything(t_kestrin *x, t_symbol *s, int argc, t_atom *argv)
{
    if (strcmp(s->s_name, "open") == 0)
        kestrin_open(x, argc, argv);
}

void kestrin_bang(t_kestrin *x)
{
    if (!x->x_file) {
        post("kestrin~ error: open a file first");
        return;
    }
    x->x_playing = 1.0f;
    x->x_count = 0;
    x->x_hasframe = 0;
    x->x_framesread = 0;
    if (x->x_ahead)
        render_ahead_bang(x->x_ahead);  // keeps frame 1 made ahead
    frame_parse_drop(x->x_parse);
    read_ahead_restart(x->x_disk);
    analysis_stream_attach(x->x_reader, x->x_disk);
    for (int32_t k = 0; k < x->x_npartials; k++) {
        x->x_incr[k] = 0;
        x->x_phase[k] = 0;
        x->x_freq[k] = 0;
        x->x_amp[k] = 0;
        x->x_prevamp[k] = 0;
    }
}

// Never waiting, only a next frame whose bytes are all in memory is handed
// out (its text taken short would read as other numbers); the next blocks
// ask again.
static int next_frame_there(t_kestrin *x)
{
    return !x->x_nowait || !x->x_disk ||
           read_ahead_ready(x->x_disk, (x->x_framesread + 1) * 2 * (uint64_t)x->x_npartials);
}

// A frame is 2n numbers, each one white-space ended token in any file the
// analyser writes (a token that reads as more numbers only makes the check
// ask for more than the frame needs). With all of them in memory, the
// reader's takes find bytes and never wait.
int kestrin_advance(t_kestrin *x)
{
    memcpy(x->x_prevamp, x->x_amp, (size_t)x->x_npartials * sizeof(float));
    if (!next_frame_there(x)) {
        x->x_held++;
        return KESTRIN_LATE;
    }
    int got = x->x_parse ? frame_parse_read(x->x_parse, x->x_reader, x->x_amp, x->x_freq, x->x_npartials)
                         : analysis_stream_read_frame(x->x_reader, x->x_amp, x->x_freq, x->x_npartials);
    x->x_framesread += (uint64_t)(got > 0);
    // Here, once for both readers, so that every path after it (the active
    // list, the kernels, the workers, a freeze) sees only finite amplitudes:
    // a NaN, an infinity or a decimal beyond float's range makes that
    // partial silent for the frame, and the rest of the frame plays.
    kestrin_zero_nonfinite(x->x_amp, x->x_npartials);
    return got;
}

// The frame after the next one, once the workers have the next one's
// numbers: its text is handed out now, so that its numbers are there when
// the next frame starts.
static void queue_after_next(t_kestrin *x)
{
    if (x->x_nowait && x->x_disk &&
        !read_ahead_ready(x->x_disk, (x->x_framesread + 2) * 2 * (uint64_t)x->x_npartials))
        return;
    frame_parse_queue(x->x_parse, x->x_reader, x->x_npartials);
}

int kestrin_hand_out_next(t_kestrin *x, int started, int32_t block)
{
    if ((x->x_count == 0 && !started) || x->x_playing == 0.0f)
        return 0;
    if (x->x_nextframe == x->x_framestarts) {
        if (x->x_parse)
            queue_after_next(x);
        return 0;
    }
    if (!next_frame_there(x))
        return 0;
    // The next frame's numbers are made while this one plays. A worker still
    // leaving the parser's room, or text still to move: the next block asks
    // again. Its text is moved within a quarter of the blocks left.
    int32_t calls = block > 0 ? (x->x_framelen - x->x_count) / block / 4 : 1;
    if (x->x_parse && frame_parse_ahead(x->x_parse, x->x_reader, x->x_npartials, calls) < 0)
        return 0;
    x->x_nextframe = x->x_framestarts;
    return 1;
}

int kestrin_next_numbers(void *parse, float *amp, float *freq, int32_t n)
{
    // As kestrin_advance gives them.
    int got = frame_parse_peek((frame_parse *)parse, amp, freq, n);
    if (got > 0)
        kestrin_zero_nonfinite(amp, n);
    return got;
}
