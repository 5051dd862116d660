// Reading frames of 511 amplitudes and 511 frequencies: the buffered reader
// against fscanf, in ns per number.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file/analysis_reader.h"
#include "file/analysis_stream.h"
#include "bench_util.h"

namespace {

const int kPartials = 511;

void BM_ReadFrame(benchmark::State &state, bool buffered)
{
    std::string path = bench_file(64, 0.0, 9);
    FILE *f = fopen(path.c_str(), "r");
    unlink(path.c_str());  // read open; nothing stays behind in /tmp
    analysis_header h;
    analysis_read_header(f, &h);
    analysis_stream *r = analysis_stream_new();
    analysis_stream_reset(r, f);
    std::vector<float> amp(kPartials), freq(kPartials);
    for (auto _ : state) {
        int ok = buffered ? analysis_stream_read_frame(r, amp.data(), freq.data(), kPartials)
                          : analysis_read_frame(f, amp.data(), freq.data(), kPartials);
        if (!ok) {
            // The file ended: back to its first frame, as a bang does.
            state.PauseTiming();
            rewind(f);
            analysis_skip_header(f);
            analysis_stream_reset(r, f);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(amp[0]);
    }
    state.counters["per_number"] = benchmark::Counter(
        2 * kPartials, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    analysis_stream_free(r);
    fclose(f);
}

BENCHMARK_CAPTURE(BM_ReadFrame, fscanf, false)->MinTime(0.3);
BENCHMARK_CAPTURE(BM_ReadFrame, buffered, true)->MinTime(0.3);

}  // namespace
