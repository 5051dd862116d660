// libFuzzer target: the analysis-file readers over arbitrary bytes.
// The header either is rejected or gives a playable size. The buffered reader
// that the object plays from must read exactly what fscanf's "%lf" reads: the
// same numbers bit for bit, failing at the same one, and so the same frames.
// Reading again after a rewind, as a bang does, gives the same frames. Frames
// read with the worker pool are the same too, and end at the same byte. The
// read-ahead's squeeze and token count, sixteen bytes at a time, keep and
// count what they do a byte at a time, with the input cut in two anywhere.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "file/analysis_reader.h"
#include "file/analysis_stream.h"
#include "file/frame_parse.h"
#include "file/text_scan.h"
#include "runtime/worker_pool.h"

namespace {

const int kMaxFrames = 4096;

struct frames {
    int count = 0;
    std::vector<uint32_t> bits;  // amplitudes then frequencies, frame after frame
};

analysis_stream *stream = analysis_stream_new();

// Frames read with the worker pool, its pieces small so that they fall all
// over the input; the pool is kept for the whole run.
analysis_stream *pooled = analysis_stream_new();
[[maybe_unused]] const int pool_held = (setenv("KESTRIN_THREADS", "3", 1), worker_pool_acquire());

// Frames through fscanf, or through the buffered reader when it is given,
// or through that reader and the worker pool.
frames read_all(FILE *f, int32_t n, analysis_stream *r = nullptr, frame_parse *p = nullptr)
{
    frames out;
    std::vector<float> amp(n), freq(n);
    if (r)
        analysis_stream_reset(r, f);
    auto next = [&] {
        if (p)
            return frame_parse_read(p, r, amp.data(), freq.data(), n);
        if (r)
            return analysis_stream_read_frame(r, amp.data(), freq.data(), n);
        return analysis_read_frame(f, amp.data(), freq.data(), n);
    };
    while (out.count < kMaxFrames && next()) {
        for (const std::vector<float> *v : {&amp, &freq})
            for (float x : *v) {
                uint32_t b;
                memcpy(&b, &x, 4);
                out.bits.push_back(b);
            }
        out.count++;
    }
    return out;
}

bool same_bits(double a, double b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// Number by number from the start: both readers take the same values and
// stop at the same place.
void compare_numbers(FILE *f)
{
    rewind(f);
    std::vector<double> want;
    double d;
    while (want.size() < 100000 && fscanf(f, "%lf", &d) == 1)
        want.push_back(d);
    rewind(f);
    analysis_stream_reset(stream, f);
    for (double w : want) {
        if (!analysis_stream_read_number(stream, &d) || !same_bits(d, w)) {
            fprintf(stderr, "fscanf read %a, the buffered reader %a\n", w, d);
            abort();
        }
    }
    if (want.size() < 100000 && analysis_stream_read_number(stream, &d)) {
        fprintf(stderr, "the buffered reader read %a after fscanf stopped\n", d);
        abort();
    }
}

// The squeezed text, its tokens and the state after it, over data in two
// pieces cut at `cut`, with one way's passes.
struct scan_result {
    std::vector<char> kept;
    uint64_t ends = 0;
    int in = 0, stopped = 0, counting = 0;
};

scan_result scan_pieces(const uint8_t *data, size_t size, size_t cut,
                        size_t (*squeeze)(char *, size_t, int *, int *),
                        uint64_t (*token_ends)(const char *, size_t, int *))
{
    scan_result r;
    r.kept.assign(data, data + size);
    size_t kept = 0;
    for (size_t at : {(size_t)0, cut}) {
        if (r.stopped)
            break;
        size_t k = squeeze(r.kept.data() + at, at == 0 ? cut : size - cut, &r.in, &r.stopped);
        r.ends += token_ends(r.kept.data() + at, k, &r.counting);
        memmove(r.kept.data() + kept, r.kept.data() + at, k);
        kept += k;
    }
    r.kept.resize(kept);
    return r;
}

// Both ways over data in two pieces, cut where its first byte says.
void compare_scans(const uint8_t *data, size_t size)
{
    size_t cut = data[0] % (size + 1);
    scan_result fast = scan_pieces(data, size, cut, text_squeeze, text_token_ends);
    scan_result bytes = scan_pieces(data, size, cut, text_squeeze_bytes, text_token_ends_bytes);
    if (fast.kept != bytes.kept || fast.ends != bytes.ends || fast.in != bytes.in ||
        fast.stopped != bytes.stopped || fast.counting != bytes.counting) {
        fprintf(stderr, "the squeeze kept %zu bytes, %llu tokens; a byte at a time %zu, %llu\n",
                fast.kept.size(), (unsigned long long)fast.ends, bytes.kept.size(),
                (unsigned long long)bytes.ends);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FILE *f = fmemopen((void *)data, size, "r");
    if (!f)
        return 0;
    analysis_header h;
    if (analysis_read_header(f, &h)) {
        if (h.window < KESTRIN_MIN_WINDOW || h.window > KESTRIN_MAX_WINDOW || h.overlap < 1 ||
            h.hop < 1 || h.npartials != h.window / 2 - 1 || h.hop != h.window / h.overlap)
            abort();
        frames first = read_all(f, h.npartials);
        rewind(f);
        analysis_skip_header(f);
        frames again = read_all(f, h.npartials);
        if (again.count != first.count || again.bits != first.bits)
            abort();
        rewind(f);
        analysis_skip_header(f);
        frames fast = read_all(f, h.npartials, stream);
        if (fast.count != first.count || fast.bits != first.bits)
            abort();
        if (h.npartials <= 4096) {
            double d, e;
            // Where the stream alone stopped: the numbers after it.
            std::vector<double> after;
            while (after.size() < 16 && analysis_stream_read_number(stream, &d))
                after.push_back(d);
            rewind(f);
            analysis_skip_header(f);
            // The same frames, then the same numbers after: it stopped at the same byte.
            // (Read on before the parser goes: the stream may be reading text it lent.)
            if (frame_parse *p = frame_parse_new(h.npartials, pooled)) {
                frames got = read_all(f, h.npartials, pooled, p);
                if (got.count != first.count || got.bits != first.bits)
                    abort();
                for (double a : after)
                    if (!analysis_stream_read_number(pooled, &e) || !same_bits(a, e))
                        abort();
                analysis_stream_reset(pooled, NULL);
                frame_parse_free(p);
            }
        }
    } else {
        // Frames from wherever the failed header read stopped, with a small N.
        read_all(f, 1 + data[0] % 8);
    }
    compare_numbers(f);
    fclose(f);
    compare_scans(data, size);
    return 0;
}
