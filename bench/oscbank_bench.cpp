// The signal routine at N 511, hop 256, blocks of 64, 44.1 kHz: cost per
// partial-sample of each path inside frames, the block that starts a frame
// (it reads the frame) against the average block, and the sweep of NaN and
// infinities out of amplitudes and output.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <vector>

#include "bench_util.h"
#include "host_stub.h"
#include "runtime/nonfinite.h"
#include "synth/kernel_select.h"

namespace {

const int kBlock = 64;
const int kPartials = 511;

using clock_type = std::chrono::steady_clock;

// A path on the audio thread alone: with the worker pool on, the workers
// would render most groups and the figures would be theirs.
bool select(benchmark::State &state, kestrin_kernel_id id)
{
    if (!kestrin_kernel_force(id)) {
        state.SkipWithError("path not available on this CPU");
        return false;
    }
    setenv("KESTRIN_THREADS", "0", 1);
    return true;
}

// Blocks inside a frame only: blocks that start a frame run untimed.
void BM_InFrame(benchmark::State &state, kestrin_kernel_id id, double silent)
{
    if (!select(state, id))
        return;
    stub::set_samplerate(44100);
    t_kestrin *x = bench_object(bench_file(64, silent, 7));
    float out[kBlock];
    for (auto _ : state) {
        if (x->x_count == 0 || x->x_playing == 0.0f)
            bench_block(x, out, kBlock);
        auto t0 = clock_type::now();
        bench_block(x, out, kBlock);
        benchmark::DoNotOptimize(out[0]);
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
    }
    state.counters["per_partial_sample"] = benchmark::Counter(
        kBlock * kPartials, benchmark::Counter::kIsIterationInvariantRate |
                                benchmark::Counter::kInvert);
    stub::destroy(x);
    kestrin_kernel_init();
    unsetenv("KESTRIN_THREADS");
}

// Every block, frame starts included (the average), or only the blocks
// that start a frame (the worst).
void BM_Block(benchmark::State &state, kestrin_kernel_id id, bool frame_starts_only)
{
    if (!select(state, id))
        return;
    stub::set_samplerate(44100);
    t_kestrin *x = bench_object(bench_file(64, 0.0, 7));
    float out[kBlock];
    for (auto _ : state) {
        while (frame_starts_only && (x->x_count != 0 || x->x_playing == 0.0f))
            bench_block(x, out, kBlock);
        auto t0 = clock_type::now();
        bench_block(x, out, kBlock);
        benchmark::DoNotOptimize(out[0]);
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
    }
    stub::destroy(x);
    kestrin_kernel_init();
    unsetenv("KESTRIN_THREADS");
}

// The NaN and infinity sweep alone, on a block of output (64) and on a
// frame's amplitudes (511): what each block and each frame start pays for
// it, set against the blocks above.
void BM_NonFiniteSweep(benchmark::State &state)
{
    std::vector<float> v((size_t)state.range(0));
    for (size_t i = 0; i < v.size(); i++)
        v[i] = 0.001f * (float)i;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kestrin_zero_nonfinite(v.data(), (int32_t)v.size()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_NonFiniteSweep)->Arg(kBlock)->Arg(kPartials);

#define IN_FRAME(name, id, silent)                                                     \
    BENCHMARK_CAPTURE(BM_InFrame, name, id, silent)->UseManualTime()->MinTime(0.3)
IN_FRAME(plain_dense, KESTRIN_KERNEL_PLAIN, 0.0);
IN_FRAME(sse2_dense, KESTRIN_KERNEL_SSE2, 0.0);
IN_FRAME(avx2_dense, KESTRIN_KERNEL_AVX2, 0.0);
IN_FRAME(avx512_dense, KESTRIN_KERNEL_AVX512, 0.0);
IN_FRAME(portable_dense, KESTRIN_KERNEL_PORTABLE, 0.0);
IN_FRAME(plain_silent50, KESTRIN_KERNEL_PLAIN, 0.5);
IN_FRAME(sse2_silent50, KESTRIN_KERNEL_SSE2, 0.5);
IN_FRAME(avx2_silent50, KESTRIN_KERNEL_AVX2, 0.5);
IN_FRAME(avx512_silent50, KESTRIN_KERNEL_AVX512, 0.5);
IN_FRAME(portable_silent50, KESTRIN_KERNEL_PORTABLE, 0.5);
IN_FRAME(plain_silent90, KESTRIN_KERNEL_PLAIN, 0.9);
IN_FRAME(sse2_silent90, KESTRIN_KERNEL_SSE2, 0.9);
IN_FRAME(avx2_silent90, KESTRIN_KERNEL_AVX2, 0.9);
IN_FRAME(avx512_silent90, KESTRIN_KERNEL_AVX512, 0.9);
IN_FRAME(portable_silent90, KESTRIN_KERNEL_PORTABLE, 0.9);

#define BLOCK(name, id, worst) \
    BENCHMARK_CAPTURE(BM_Block, name, id, worst)->UseManualTime()->MinTime(0.3)
BLOCK(plain_average, KESTRIN_KERNEL_PLAIN, false);
BLOCK(plain_frame_start, KESTRIN_KERNEL_PLAIN, true);
BLOCK(avx2_average, KESTRIN_KERNEL_AVX2, false);
BLOCK(avx2_frame_start, KESTRIN_KERNEL_AVX2, true);

}  // namespace

BENCHMARK_MAIN();
