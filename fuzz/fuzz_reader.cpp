// libFuzzer target: the analysis-file readers over arbitrary bytes.
// The header either is rejected or gives a playable size. The buffered reader
// that the object plays from must read exactly what fscanf's "%lf" reads: the
// same numbers bit for bit, failing at the same one, and so the same frames.
// Reading again after a rewind, as a bang does, gives the same frames.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "analysis_reader.h"
#include "analysis_stream.h"
#include "kestrin.h"

namespace {

const int kMaxFrames = 4096;

struct frames {
    int count = 0;
    std::vector<uint32_t> bits;  // amplitudes then frequencies, frame after frame
};

analysis_stream *stream = analysis_stream_new();

// Frames through fscanf, or through the buffered reader when it is given.
frames read_all(FILE *f, int32_t n, analysis_stream *r = nullptr)
{
    frames out;
    std::vector<float> amp(n), freq(n);
    if (r)
        analysis_stream_reset(r, f);
    while (out.count < kMaxFrames &&
           (r ? analysis_stream_read_frame(r, amp.data(), freq.data(), n)
              : analysis_read_frame(f, amp.data(), freq.data(), n))) {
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
    } else {
        // Frames from wherever the failed header read stopped, with a small N.
        read_all(f, 1 + data[0] % 8);
    }
    compare_numbers(f);
    fclose(f);
    return 0;
}
