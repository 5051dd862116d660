// libFuzzer target: the analysis-file reader over arbitrary bytes.
// The header either is rejected or gives a playable size; frames are read to
// the end, and reading again after a rewind, as a bang does, gives the same
// frames bit for bit.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "analysis_reader.h"
#include "kestrin.h"

namespace {

const int kMaxFrames = 4096;

struct frames {
    int count = 0;
    std::vector<uint32_t> bits;  // amplitudes then frequencies, frame after frame
};

frames read_all(FILE *f, int32_t n)
{
    frames out;
    std::vector<float> amp(n), freq(n);
    while (out.count < kMaxFrames && analysis_read_frame(f, amp.data(), freq.data(), n)) {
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
    } else {
        // Frames from wherever the failed header read stopped, with a small N.
        read_all(f, 1 + data[0] % 8);
    }
    fclose(f);
    return 0;
}
