#include "file/frame_parse.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "file/text_scan.h"
#include "runtime/mapped_memory.h"
#include "runtime/worker_pool.h"
#include "runtime/os_thread.h"

namespace {

// Slots an object: the next frame's text is lent into a slot whose numbers
// the frame start has taken. A worker still leaving it (or reading its
// numbers ahead) holds it for microseconds; the hand-out is tried again at
// the next block then. Below kParallelFrom partials there are two: once the
// next frame's numbers are converted, the frame after it is handed out
// too, so that its numbers are there when the next frame starts and the
// frame after it can be made at once. Above, one: a slot is megabytes, and
// the oscillators' work, not the text's, is what a frame waits for.
const int kSlots = 2;
const int kMaxPieces = 64;
const size_t kPieceBytes = 24576;    // about 2000 numbers: tens of microseconds
const int32_t kParallelFrom = 4096;  // partials; below, one thread reads a frame fast enough
// From this many partials the next frame is converted by a worker while the
// current one plays (as the oscillator bank's groups pay from N 256).
const int32_t kAheadFrom = 256;
// Pieces of the next frame are smaller, so that several workers finish it
// in a few microseconds.
const size_t kAheadPieceBytes = 4096;
// With KESTRIN_THREADS set, every frame of more than a few numbers, in small
// pieces (so that the tests reach this with small files).
const size_t kForcedPieceBytes = 512;
const int32_t kForcedFrom = 32;
const size_t kBytesPerNumber = 16;   // room in the buffer for a frame of typical text ("%.9g ")
const size_t kSlack = 4096;          // and for text past its end, so that the frame's last word is whole
// The next frame's: its numbers are estimated from the last frame's text,
// and a quarter more of it, so that a frame whose numbers take more digits
// (frames vary by a tenth and more, and by more after a quiet start) is
// still handed out whole.
const size_t kAheadSlack = 256;
const size_t kAheadMargin = 4;
// Bytes of the next frame's text a hand-out moves out of the read-ahead,
// about a tenth of a millisecond: a large frame's text is handed out over a
// few blocks, unless its frame leaves too few.
const size_t kLendStep = 262144;
const size_t kForcedLendStep = 4096;
const int kWaitSpins = 200;
// At a peek, for a piece another worker converts: about a piece's time.
const int kPeekSpins = 2000;
// At a hand-out, which can wait a block.
const int kAheadSpins = 32;
// The offset after every 16th number of a piece is kept, to find where the
// frame's last number ends in the piece that holds it: 16 numbers at most
// are read again there.
const int kEndEvery = 16;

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
    char *text = nullptr;            // the frame's text, lent to the stream, NUL after it
    size_t start[kMaxPieces + 1];    // piece i is text[start[i] .. start[i + 1])
    int first[kMaxPieces + 1];       // and its numbers go from out[first[i]], at most first[i + 1] - first[i]
    float *out = nullptr;
    uint32_t *ends = nullptr;        // piece i's from ends[first[i] / kEndEvery]
    // Each piece's result, written by whoever converts it: its numbers, the
    // offset after the last, and whether text that is not a number stopped it.
    int count[kMaxPieces];
    size_t last[kMaxPieces];
    int failed[kMaxPieces];
};

inline uint64_t pack(uint32_t front, uint32_t back)
{
    return (uint64_t)front << 32 | back;
}

// Piece i's numbers into its room, kEndEvery at a time.
void convert(slot *s, int i)
{
    const char *text = s->text + s->start[i];
    size_t len = s->start[i + 1] - s->start[i], at = 0;
    float *out = s->out + s->first[i];
    uint32_t *ends = s->ends + s->first[i] / kEndEvery;
    int room = s->first[i + 1] - s->first[i], count = 0, failed = 0;
    while (count < room) {
        int want = room - count < kEndEvery ? room - count : kEndEvery;
        size_t end;
        int got = analysis_parse_range(text + at, len - at, out + count, want, &failed, &end);
        at += end;
        count += got;
        if (got < want)
            break;  // the piece's end, or a failure
        if (got == kEndEvery)
            ends[count / kEndEvery - 1] = (uint32_t)at;
    }
    s->count[i] = count;
    s->last[i] = at;
    s->failed[i] = failed;
}

}  // namespace

struct frame_parse {
    pool_source src;  // first
    int32_t capacity = 0;
    size_t text_cap = 0;
    int numbers_cap = 0;
    slot *slots = nullptr;         // at the block's start: a few kB each
    int nslots = 1;
    size_t bytes_per_number = 12;  // as seen in the last frame
    int ahead = -1;                // slot holding the next frame's text, or -1
    // The slot holding the text of the frame after it, or -1; once handed
    // out, the stream reads on after the next frame (consumed), whose
    // numbers are all converted and whole.
    int queued = -1;
    int consumed = 0;
    int promoted = 0;              // ahead was queued: frame_parse_ahead shows it to peeks
    // The same, for peeks from other threads; -1 when the last hand-out
    // found no text, -2 when what it handed out was read or dropped since.
    std::atomic<int> ahead_seen{-1};
    int32_t ahead_n = 0;           // partials it was cut for
    char *block = nullptr;         // behind the slots' buffers
    size_t block_bytes = 0;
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
    for (int k = 0; k < p->nslots; k++) {
        slot *s = &p->slots[k];
        if (s->live.load(std::memory_order_relaxed) != 1)
            continue;
        s->users.fetch_add(1);
        int i = s->live.load() == 1 ? claim_front(s) : -1;
        if (i >= 0) {
            convert(s, i);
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
    if (npartials < (worker_pool_forced() ? kForcedFrom / 2 : kAheadFrom))
        return nullptr;
    (void)r;
    // A slot's text holds a frame of typical text, and the stream's own buffer
    // (which it moves into a slot first).
    size_t text_cap = (size_t)npartials * 2 * kBytesPerNumber + kSlack;
    if (text_cap < ANALYSIS_STREAM_BUFFER + kSlack)
        text_cap = ANALYSIS_STREAM_BUFFER + kSlack;
    void *mem = worker_pool_alloc(sizeof(frame_parse));
    if (!mem)
        return nullptr;
    frame_parse *p = new (mem) frame_parse();
    p->src.work = work;
    p->capacity = npartials;
    p->nslots = npartials < kParallelFrom ? kSlots : 1;
    p->text_cap = text_cap;
    // Room for the frame's numbers two and a half times over: pieces of
    // zeros ("0 ") fit while the frame's text is at most 5 bytes a number;
    // the rest of a denser piece is converted as the frame is put together.
    p->numbers_cap = 5 * npartials + (1 + kEndEvery) * kMaxPieces;
    // One block for every buffer, in memory now so that the signal routine
    // meets no fresh pages.
    size_t text_bytes = (text_cap + 1 + 63) & ~(size_t)63;
    size_t numbers_bytes = (size_t)p->numbers_cap * sizeof(float);
    size_t ends_bytes = ((size_t)p->numbers_cap / kEndEvery * sizeof(uint32_t) + 63) & ~(size_t)63;
    size_t slot_bytes = numbers_bytes + ends_bytes;
    int ns = p->nslots;
    size_t records = (ns * sizeof(slot) + 63) & ~(size_t)63;
    size_t bytes = records + ns * text_bytes + ns * slot_bytes;
    char *block = (char *)kestrin_map_resident(bytes);
    p->block = block;
    p->block_bytes = bytes;
    if (block) {
        p->slots = (slot *)block;
        char *buffers = block + records;
        for (int k = 0; k < ns; k++) {
            slot *s = new (&p->slots[k]) slot();
            s->text = buffers + k * text_bytes;
            s->out = (float *)(buffers + ns * text_bytes + k * slot_bytes);
            s->ends = (uint32_t *)((char *)s->out + numbers_bytes);
            for (int i = 0; i < kMaxPieces; i++)
                s->state[i].v.store(0);
        }
    }
    int ok = block != nullptr;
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
    kestrin_unmap(p->block, p->block_bytes);
    worker_pool_free(p);
}

int32_t frame_parse_capacity(const frame_parse *p)
{
    return p ? p->capacity : 0;
}

namespace {

// Cuts text[0..len) into pieces at the ends of runs of white space, so that
// each piece ends after white space and the next begins on a number. Returns
// the bytes the pieces cover: up to the start of the last word, which may
// go on in the file, unless the file ends there.
size_t cut_pieces(slot *s, const char *text, size_t len, int at_end, size_t piece_bytes, int numbers_cap)
{
    size_t cover = len;
    if (!at_end) {
        while (cover > 0 && !text_is_space((unsigned char)text[cover - 1]))
            cover--;
    }
    int n = (int)((cover + piece_bytes - 1) / piece_bytes);
    if (n > kMaxPieces)
        n = kMaxPieces;
    s->start[0] = 0;
    int made = 0;
    for (int i = 1; i <= n; i++) {
        size_t at = i == n ? cover : cover * (size_t)i / (size_t)n;
        while (at < cover && !text_is_space((unsigned char)text[at]))
            at++;
        while (at < cover && text_is_space((unsigned char)text[at]))
            at++;
        if (at > s->start[made])
            s->start[++made] = at;
    }
    s->npieces = made;
    // Room for each piece's numbers in proportion to its bytes: all it can
    // hold ("1-2-3" packs a number in two bytes) when that fits, else a
    // share of the room.
    // Each room is rounded up to whole runs of kEndEvery, for the ends' place.
    size_t most = 0, rounding = (size_t)(kEndEvery - 1) * made;
    for (int i = 0; i < made; i++)
        most += (s->start[i + 1] - s->start[i]) / 2 + 1;
    s->first[0] = 0;
    for (int i = 0; i < made; i++) {
        size_t bytes = s->start[i + 1] - s->start[i];
        size_t room = most + rounding <= (size_t)numbers_cap
                          ? bytes / 2 + 1
                          : 1 + (numbers_cap - rounding - made) * bytes / cover;
        room = (room + kEndEvery - 1) / kEndEvery * kEndEvery;
        s->first[i + 1] = s->first[i] + (int)room;
    }
    return cover;
}

// A free slot, not one held for the next frames; -1 when slow workers
// hold them. A worker leaves a slot within instructions of its last piece:
// worth a few spins, no more.
int free_slot(const frame_parse *p, int spins)
{
    for (int spin = 0;; spin++) {
        for (int i = 0; i < p->nslots; i++)
            if (i != p->ahead && i != p->queued && p->slots[i].users.load() == 0)
                return i;
        if (spin >= spins)
            return -1;
        os_pause();
    }
}

// Bytes of text for this many numbers as the last frame's were written, and
// slack bytes more.
size_t text_for(const frame_parse *p, int32_t numbers, size_t slack)
{
    return (size_t)numbers * p->bytes_per_number + slack;
}

// The stream's text for this many numbers and slack, at most a slot's room
// and at most most_bytes, moved into slot si's text, which the stream then
// reads from (no copy of it is kept). *more is 1 when most_bytes left text
// for a later call.
size_t fill(frame_parse *p, analysis_stream *r, int si, int32_t numbers, size_t slack, int *at_end,
            size_t most_bytes = (size_t)-1, int *more = nullptr)
{
    size_t want = text_for(p, numbers, slack);
    if (want > p->text_cap)
        want = p->text_cap;
    if (more)
        *more = want > most_bytes;
    return analysis_stream_lend(r, p->slots[si].text, want > most_bytes ? most_bytes : want, p->text_cap, at_end);
}

// count numbers into the frame from number *k on: amplitudes up to n, then
// frequencies.
void put_numbers(const float *src, int32_t count, float *amp, float *freq, int32_t n, int32_t *k)
{
    int32_t to_amp = *k < n ? (count < n - *k ? count : n - *k) : 0;
    if (to_amp > 0)
        memcpy(amp + *k, src, (size_t)to_amp * sizeof(float));
    if (count > to_amp)
        memcpy(freq + (*k + to_amp - n), src + to_amp, (size_t)(count - to_amp) * sizeof(float));
    *k += count;
}

// Piece i's numbers from byte `from` of it on, as analysis_parse_range reads
// them, into the frame from number *k on (amp, then freq, 2n in all), a few
// at a time through a buffer on the stack: the rest of a piece denser than
// its room, or a piece a worker is late with. Returns the byte of the piece
// after the last number; *failed is 1 when text that is not a number
// stopped it.
size_t convert_rest(const slot *s, int i, size_t from, float *amp, float *freq, int32_t n, int32_t *k,
                    int *failed)
{
    enum { kChunk = 256 };
    float out[kChunk];
    const char *text = s->text + s->start[i];
    size_t len = s->start[i + 1] - s->start[i];
    *failed = 0;
    while (*k < 2 * n && from < len) {
        int want = 2 * n - *k < kChunk ? 2 * n - *k : kChunk;
        size_t end;
        int count = analysis_parse_range(text + from, len - from, out, want, failed, &end);
        put_numbers(out, count, amp, freq, n, k);
        from += end;
        if (count < want)
            break;  // the piece's end, or a failure
    }
    return from;
}

// The offset in piece i after its number j (which a worker converted), from
// the nearest end kept before it.
size_t number_end(const slot *s, int i, int j)
{
    int whole = (j + 1) / kEndEvery * kEndEvery;
    size_t from = whole > 0 ? s->ends[s->first[i] / kEndEvery + whole / kEndEvery - 1] : 0;
    if (j + 1 > whole) {
        float out[kEndEvery];
        size_t end;
        int failed;
        analysis_parse_range(s->text + s->start[i] + from, s->start[i + 1] - s->start[i] - from, out,
                             j + 1 - whole, &failed, &end);
        from += end;
    }
    return from;
}

// Piece i's numbers into the frame from number *k on, as a worker converted
// them, the rest of a piece fuller than its room converted here. Returns the
// byte of the piece after the last number taken; *failed (the worker's on
// entry) as convert_rest.
size_t take_piece(const slot *s, int i, float *amp, float *freq, int32_t n, int32_t *k, int *failed)
{
    const float *out = s->out + s->first[i];
    int count = s->count[i];
    int full = count == s->first[i + 1] - s->first[i] && !*failed;
    int take = count < 2 * n - *k ? count : 2 * n - *k;  // the frame may end inside it
    put_numbers(out, take, amp, freq, n, k);
    size_t at = take == count ? s->last[i] : number_end(s, i, take - 1);
    if (full && *k < 2 * n)
        at = convert_rest(s, i, at, amp, freq, n, k, failed);
    return at;
}

// Where the frame in slot s ends, as finish puts it together from pieces
// all converted: 1 and the byte after its last number when they hold the
// whole frame; 0 when they do not, or when the rest of a piece fuller than
// its room is still to be converted.
int whole_end(const slot *s, int32_t n, size_t *used)
{
    int32_t total = 2 * n, k = 0;
    for (int i = 0; i < s->npieces; i++) {
        int count = s->count[i];
        if (count >= total - k) {
            *used = s->start[i] + (count == total - k ? s->last[i] : number_end(s, i, total - k - 1));
            return 1;
        }
        if (s->failed[i] || count == s->first[i + 1] - s->first[i])
            return 0;
        k += count;
    }
    return 0;
}

// Cuts slot si's text (filled by fill) into pieces and gives them to the
// workers. Returns 0 when it is fewer than min_pieces pieces. keep: pieces
// the caller converts itself, for which no worker is woken.
int publish(frame_parse *p, int si, size_t len, int at_end, size_t piece_bytes, int min_pieces, int keep)
{
    slot *s = &p->slots[si];
    // The text goes on past the last piece, which ends before its last word
    // (the stream reads on there); a number never runs into it, as every
    // piece ends after white space.
    cut_pieces(s, s->text, len, at_end, piece_bytes, p->numbers_cap);
    if (s->npieces < min_pieces)
        return 0;
    s->epoch++;
    s->claim.store(pack(0, (uint32_t)s->npieces));
    s->live.store(1);
    worker_pool_wake(s->npieces - keep);
    return 1;
}

// Converts the pieces no worker has taken, from the back, then puts the
// numbers together in file order up to the frame's last number or a piece
// that stopped at text that is not a number. Returns the bytes they came
// from; *stop is 1 when the rest must be read one by one.
size_t finish(slot *s, float *amp, float *freq, int32_t n, int32_t *k, int *stop)
{
    int32_t total = 2 * n;
    uint32_t done = s->epoch << 1 | 1;
    for (int i; (i = claim_back(s)) >= 0;) {
        convert(s, i);
        s->state[i].v.store(done);
    }
    s->live.store(0);
    size_t used = 0;
    *stop = 0;
    for (int i = 0; i < s->npieces && !*stop && *k < total; i++) {
        for (int spin = 0; spin < kWaitSpins && s->state[i].v.load() != done; spin++)
            os_pause();
        int failed = 0;
        size_t at;
        if (s->state[i].v.load() == done) {
            failed = s->failed[i];
            at = take_piece(s, i, amp, freq, n, k, &failed);
        } else {
            // A worker is late with it: converted again here.
            at = convert_rest(s, i, 0, amp, freq, n, k, &failed);
        }
        used = s->start[i] + at;
        *stop = failed;
    }
    return used;
}

}  // namespace

int frame_parse_read(frame_parse *p, analysis_stream *r, float *amp, float *freq, int32_t n)
{
    int32_t total = 2 * n, k = 0;
    size_t taken_bytes = 0;
    int forced = worker_pool_forced();
    size_t piece_bytes = forced ? kForcedPieceBytes : kPieceBytes;
    int32_t from = forced ? kForcedFrom : kParallelFrom;
    int stop = 0;
    if (p->ahead >= 0) {
        // The text from here on was cut and handed out at the last frame.
        slot *s = &p->slots[p->ahead];
        int same = p->ahead_n == n;
        p->ahead = -1;
        p->ahead_seen.store(-2);
        if (same) {
            size_t used = finish(s, amp, freq, n, &k, &stop);
            // Consumed already when the frame after it was handed out: its
            // numbers were found whole then, and finish puts the same together.
            if (!p->consumed)
                analysis_stream_consume(r, used);
            taken_bytes += used;
            if (used == 0)
                stop = 1;
        } else {
            s->live.store(0);
        }
        p->consumed = 0;
        if (p->queued >= 0) {
            p->ahead = p->queued;
            p->queued = -1;
            p->promoted = 1;
        }
    }
    while (!stop && k < total && total - k >= from) {
        int at_end;
        int si = free_slot(p, kWaitSpins);
        if (si < 0)
            break;
        size_t len = fill(p, r, si, total - k, piece_bytes, &at_end);
        if (len < piece_bytes)
            break;
        // The audio thread converts pieces from the back while workers take
        // them from the front.
        if (!publish(p, si, len, at_end, piece_bytes, 2, 1))
            break;
        size_t used = finish(&p->slots[si], amp, freq, n, &k, &stop);
        analysis_stream_consume(r, used);
        taken_bytes += used;
        if (used == 0)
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

namespace {

size_t ahead_slack(const frame_parse *p, int32_t n)
{
    return kAheadSlack + (size_t)2 * n * p->bytes_per_number / kAheadMargin;
}

size_t ahead_piece_bytes()
{
    return worker_pool_forced() ? kForcedPieceBytes : kAheadPieceBytes;
}

}  // namespace

int frame_parse_ahead(frame_parse *p, analysis_stream *r, int32_t n, int32_t calls)
{
    // Handed out a frame early, or its bytes taken from the stream since (a
    // frame held at speed 0 asks again): it stays, and peeks see it now.
    if (p->ahead >= 0 && p->ahead_n == n && (p->promoted || p->consumed)) {
        p->promoted = 0;
        p->ahead_seen.store(p->ahead);
        return 1;
    }
    frame_parse_drop(p);
    size_t piece_bytes = ahead_piece_bytes();
    int at_end;
    int si = free_slot(p, kAheadSpins);
    if (si < 0)
        return -1;
    size_t slack = ahead_slack(p, n);
    // A step of text more than the stream holds, or more when the frame
    // would take more than `calls` calls.
    size_t step = worker_pool_forced() ? kForcedLendStep : kLendStep;
    size_t whole = text_for(p, 2 * n, slack);
    if (calls < 1)
        calls = 1;
    if (step < whole / (size_t)calls + 1)
        step = whole / (size_t)calls + 1;
    int more;
    size_t len = fill(p, r, si, 2 * n, slack, &at_end, analysis_stream_buffered(r) + step, &more);
    if (len == 0) {
        p->ahead_seen.store(-1);
        return 0;
    }
    // The stream reads on from the text moved so far, which the next call
    // adds to (the stream's buffer is already the slot's).
    if (more && !at_end)
        return -1;
    if (!publish(p, si, len, at_end, piece_bytes, 1, 0)) {
        p->ahead_seen.store(-1);
        return 0;
    }
    p->ahead = si;
    p->ahead_n = n;
    p->ahead_seen.store(si);
    return 1;
}

int frame_parse_queue(frame_parse *p, analysis_stream *r, int32_t n)
{
    if (!p || p->nslots < 2 || p->ahead < 0 || p->promoted || p->consumed || p->ahead_n != n)
        return 0;
    // Only once every piece is converted, by the workers or a peek: the
    // audio thread converts nothing here.
    const slot *s = &p->slots[p->ahead];
    uint32_t done = s->epoch << 1 | 1;
    for (int i = 0; i < s->npieces; i++)
        if (s->state[i].v.load() != done)
            return 0;
    size_t used;
    if (!whole_end(s, n, &used))
        return 0;
    int si = free_slot(p, 0);
    if (si < 0)
        return 0;
    // The stream reads on after the next frame, from the slot's copy of
    // what follows it; the next frame's text stays where its pieces are.
    analysis_stream_consume(r, used);
    p->consumed = 1;
    int at_end;
    size_t len = fill(p, r, si, 2 * n, ahead_slack(p, n), &at_end);
    // No worker is woken for it: awake ones take its pieces, and with them
    // asleep the job that peeks at it converts them, as it would have at the
    // next frame start. A wake here would cost the audio thread a post a
    // frame more.
    if (len == 0 || !publish(p, si, len, at_end, ahead_piece_bytes(), 1, kMaxPieces))
        return 0;  // the end of the file, or a word longer than the slot: read at its start
    p->queued = si;
    return 1;
}

void frame_parse_drop(frame_parse *p)
{
    if (!p)
        return;
    if (p->ahead >= 0) {
        p->ahead_seen.store(-2);
        p->slots[p->ahead].live.store(0);
        p->ahead = -1;
    }
    if (p->queued >= 0) {
        p->slots[p->queued].live.store(0);
        p->queued = -1;
    }
    p->consumed = 0;
    p->promoted = 0;
}

int frame_parse_peek(frame_parse *p, float *amp, float *freq, int32_t n)
{
    int si = p->ahead_seen.load();
    if (si < 0)
        return si;
    slot *s = &p->slots[si];
    // Counted before the looks, as a worker does: the slot holds still while
    // it is live and counted.
    s->users.fetch_add(1);
    int got = -2;  // read or dropped meanwhile
    if (s->live.load() == 1 && p->ahead_seen.load() == si) {
        uint32_t done = s->epoch << 1 | 1;
        // Pieces nobody has taken are converted here, as a worker would.
        for (int i; (i = claim_front(s)) >= 0;) {
            convert(s, i);
            s->state[i].v.store(done);
        }
        // A piece another worker converts is a few microseconds from done:
        // worth waiting for here, where only a worker waits.
        got = 1;
        for (int i = 0; i < s->npieces && got; i++) {
            for (int spin = 0; spin < kPeekSpins && s->state[i].v.load() != done; spin++)
                os_pause();
            got = s->state[i].v.load() == done;
        }
        // Put together as the frame start will (finish): whole, or not at all.
        int32_t total = 2 * n, k = 0;
        int stop = 0;
        for (int i = 0; got && i < s->npieces && !stop && k < total; i++) {
            stop = s->failed[i];
            take_piece(s, i, amp, freq, n, &k, &stop);
        }
        if (got && k < total)
            got = -1;
    }
    s->users.fetch_sub(1);
    return got;
}
