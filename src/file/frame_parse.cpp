#include "file/frame_parse.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "runtime/worker_pool.h"
#include "runtime/os_thread.h"

namespace {

const int kSlots = 2;
const int kMaxPieces = 64;
const size_t kPieceBytes = 24576;    // about 2000 numbers: tens of microseconds
const int32_t kParallelFrom = 4096;  // partials; below, one thread reads a frame fast enough
// With KESTRIN_THREADS set, every frame of more than a few numbers, in small
// pieces (so that the tests reach this with small files).
const size_t kForcedPieceBytes = 512;
const int32_t kForcedFrom = 32;
const size_t kBytesPerNumber = 24;   // room in the buffer for a frame of typical text
const int kWaitSpins = 200;

struct alignas(64) piece_state {
    std::atomic<uint32_t> v;  // epoch << 1 | done
};

struct slot {
    alignas(64) std::atomic<int> live{0};
    alignas(64) std::atomic<int> users{0};
    alignas(64) std::atomic<uint64_t> claim{0};  // workers take from the front, the audio thread from the back
    piece_state state[kMaxPieces];
    // Written by the audio thread only while live is 0 and users is 0.
    uint32_t epoch = 0;
    int npieces = 0;
    char *text = nullptr;            // the copied text, NUL after it
    size_t start[kMaxPieces + 1];    // piece i is text[start[i] .. start[i + 1])
    int first[kMaxPieces + 1];       // and its numbers go from out[first[i]], at most first[i + 1] - first[i]
    float *out = nullptr;
    uint32_t *ends = nullptr;
    // Each piece's result, written by whoever converts it.
    int count[kMaxPieces];
    int failed[kMaxPieces];
};

inline uint64_t pack(uint32_t front, uint32_t back)
{
    return (uint64_t)front << 32 | back;
}

void convert(slot *s, int i, float *out, uint32_t *ends, int *count, int *failed)
{
    *count = analysis_parse_range(s->text + s->start[i], s->start[i + 1] - s->start[i], out, ends,
                                  s->first[i + 1] - s->first[i], failed);
}

}  // namespace

struct frame_parse {
    pool_source src;  // first
    int32_t capacity = 0;
    size_t text_cap = 0;
    int numbers_cap = 0;
    slot slots[kSlots];
    // The audio thread's own, for a piece a worker is late with.
    float *own_out = nullptr;
    uint32_t *own_ends = nullptr;
    size_t bytes_per_number = 12;  // as seen in the last frame
};

namespace {

int claim_front(slot *s)
{
    uint64_t c = s->claim.load();
    while ((uint32_t)(c >> 32) < (uint32_t)c)
        if (s->claim.compare_exchange_weak(c, c + ((uint64_t)1 << 32)))
            return (int)(c >> 32);
    return -1;
}

int claim_back(slot *s)
{
    uint64_t c = s->claim.load();
    while ((uint32_t)(c >> 32) < (uint32_t)c)
        if (s->claim.compare_exchange_weak(c, c - 1))
            return (int)(uint32_t)c - 1;
    return -1;
}

int work(pool_source *src)
{
    frame_parse *p = (frame_parse *)src;
    for (int k = 0; k < kSlots; k++) {
        slot *s = &p->slots[k];
        if (s->live.load(std::memory_order_relaxed) != 1)
            continue;
        s->users.fetch_add(1);
        int i = s->live.load() == 1 ? claim_front(s) : -1;
        if (i >= 0) {
            convert(s, i, s->out + s->first[i], s->ends + s->first[i], &s->count[i], &s->failed[i]);
            s->state[i].v.store(s->epoch << 1 | 1);
        }
        s->users.fetch_sub(1);
        if (i >= 0)
            return 1;
    }
    return 0;
}

}  // namespace

frame_parse *frame_parse_new(int32_t npartials, analysis_stream *r)
{
    if (npartials < (worker_pool_forced() ? kForcedFrom / 2 : kParallelFrom))
        return nullptr;
    size_t text_cap = (size_t)npartials * 2 * kBytesPerNumber + kPieceBytes;
    if (text_cap < 65536)
        text_cap = 65536;
    void *mem = worker_pool_alloc(sizeof(frame_parse));
    if (!mem)
        return nullptr;
    frame_parse *p = new (mem) frame_parse();
    if (!analysis_stream_reserve(r, text_cap)) {
        worker_pool_free(p);
        return nullptr;
    }
    p->src.work = work;
    p->capacity = npartials;
    p->text_cap = text_cap;
    // A piece of b bytes holds at most b / 2 + 1 numbers ("1-2-3" packs them).
    p->numbers_cap = (int)(text_cap / 2) + 2 * kMaxPieces;
    int ok = 1;
    for (int k = 0; k < kSlots; k++) {
        slot *s = &p->slots[k];
        s->text = (char *)malloc(text_cap + 1);
        s->out = (float *)malloc(p->numbers_cap * sizeof(float));
        s->ends = (uint32_t *)malloc(p->numbers_cap * sizeof(uint32_t));
        ok &= s->text && s->out && s->ends;
        if (ok) {
            // Touched now, so that the signal routine meets no fresh pages.
            memset(s->text, 0, text_cap + 1);
            memset(s->out, 0, p->numbers_cap * sizeof(float));
            memset(s->ends, 0, p->numbers_cap * sizeof(uint32_t));
        }
        for (int i = 0; i < kMaxPieces; i++)
            s->state[i].v.store(0);
    }
    p->own_out = (float *)malloc(p->numbers_cap * sizeof(float));
    p->own_ends = (uint32_t *)malloc(p->numbers_cap * sizeof(uint32_t));
    ok &= p->own_out && p->own_ends;
    if (ok) {
        memset(p->own_out, 0, p->numbers_cap * sizeof(float));
        memset(p->own_ends, 0, p->numbers_cap * sizeof(uint32_t));
    }
    if (!ok || !worker_pool_add(&p->src)) {
        frame_parse_free(p);
        return nullptr;
    }
    return p;
}

void frame_parse_free(frame_parse *p)
{
    if (!p)
        return;
    worker_pool_remove(&p->src);
    for (int k = 0; k < kSlots; k++) {
        free(p->slots[k].text);
        free(p->slots[k].out);
        free(p->slots[k].ends);
    }
    free(p->own_out);
    free(p->own_ends);
    worker_pool_free(p);
}

int32_t frame_parse_capacity(const frame_parse *p)
{
    return p ? p->capacity : 0;
}

namespace {

inline int is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Cuts text[0..len) into pieces at the ends of runs of white space, so that
// each piece ends after white space and the next begins on a number. Returns
// the bytes the pieces cover: up to the start of the last word, which may
// go on in the file, unless the file ends there.
size_t cut_pieces(slot *s, const char *text, size_t len, int at_end, size_t piece_bytes)
{
    size_t cover = len;
    if (!at_end) {
        while (cover > 0 && !is_space(text[cover - 1]))
            cover--;
    }
    int n = (int)((cover + piece_bytes - 1) / piece_bytes);
    if (n > kMaxPieces)
        n = kMaxPieces;
    s->start[0] = 0;
    int made = 0;
    for (int i = 1; i <= n; i++) {
        size_t at = i == n ? cover : cover * (size_t)i / (size_t)n;
        while (at < cover && !is_space(text[at]))
            at++;
        while (at < cover && is_space(text[at]))
            at++;
        if (at > s->start[made])
            s->start[++made] = at;
    }
    s->npieces = made;
    // Room for each piece's numbers in proportion to its bytes.
    s->first[0] = 0;
    for (int i = 0; i < made; i++)
        s->first[i + 1] = s->first[i] + (int)((s->start[i + 1] - s->start[i]) / 2) + 1;
    return cover;
}

}  // namespace

int frame_parse_read(frame_parse *p, analysis_stream *r, float *amp, float *freq, int32_t n)
{
    int32_t total = 2 * n, k = 0;
    size_t taken_bytes = 0;
    int forced = worker_pool_forced();
    size_t piece_bytes = forced ? kForcedPieceBytes : kPieceBytes;
    int32_t from = forced ? kForcedFrom : kParallelFrom;
    while (k < total && total - k >= from) {
        size_t want = (size_t)(total - k) * p->bytes_per_number + piece_bytes;
        if (want > p->text_cap)
            want = p->text_cap;
        const char *text;
        int at_end;
        size_t len = analysis_stream_fill(r, want, &text, &at_end);
        int si = 0;
        while (si < kSlots && p->slots[si].users.load() != 0)
            si++;
        if (si == kSlots || len < piece_bytes)
            break;
        slot *s = &p->slots[si];
        size_t cover = cut_pieces(s, text, len, at_end, piece_bytes);
        if (s->npieces < 2)
            break;
        memcpy(s->text, text, cover);
        s->text[cover] = '\0';
        s->epoch++;
        uint32_t done = s->epoch << 1 | 1;
        s->claim.store(pack(0, (uint32_t)s->npieces));
        s->live.store(1);
        worker_pool_wake(s->npieces - 1);
        // The audio thread converts pieces from the back while workers take
        // them from the front.
        for (int i; (i = claim_back(s)) >= 0;) {
            convert(s, i, s->out + s->first[i], s->ends + s->first[i], &s->count[i], &s->failed[i]);
            s->state[i].v.store(done);
        }
        s->live.store(0);
        // Put together in order, up to the frame's last number or a piece
        // that stopped at text that is not a number.
        size_t used = 0;
        int stop = 0;
        for (int i = 0; i < s->npieces && !stop && k < total; i++) {
            const float *out = s->out + s->first[i];
            const uint32_t *ends = s->ends + s->first[i];
            int count, failed;
            for (int spin = 0; spin < kWaitSpins && s->state[i].v.load() != done; spin++)
                os_pause();
            if (s->state[i].v.load() == done) {
                count = s->count[i];
                failed = s->failed[i];
            } else {
                // A worker is late with it: converted again here.
                out = p->own_out;
                ends = p->own_ends;
                convert(s, i, p->own_out, p->own_ends, &count, &failed);
            }
            // A piece full to its room may hold more: the rest is read one by one.
            if (count == s->first[i + 1] - s->first[i])
                failed = 1;
            if (count > total - k) {
                count = total - k;
                failed = 1;  // the frame ends inside this piece
            }
            for (int j = 0; j < count; j++, k++)
                (k < n ? amp[k] : freq[k - n]) = out[j];
            used = count > 0 ? s->start[i] + ends[count - 1] : s->start[i];
            stop = failed;
        }
        analysis_stream_consume(r, used);
        taken_bytes += used;
        if (stop || used == 0)
            break;
    }
    if (k > 0)
        p->bytes_per_number = taken_bytes / (size_t)k + 1;
    // The rest one by one, as the stream reads it: a failure is met here.
    double d;
    for (; k < total; k++) {
        if (!analysis_stream_read_number(r, &d))
            return 0;
        (k < n ? amp[k] : freq[k - n]) = (float)d;
    }
    return 1;
}
