// The worker pool on the stand-in host: average block time of one object at
// N 511 played back to back (as pd -batch runs it), with the pool off and with
// 1 .. 15 workers, and the share of samples the workers rendered.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "bench_util.h"
#include "host_stub.h"
#include "synth/render_ahead.h"

namespace {

void BM_PoolBlock(benchmark::State &state)
{
    int workers = (int)state.range(0);
    setenv("KESTRIN_THREADS", std::to_string(workers).c_str(), 1);
    stub::set_samplerate(44100);
    t_kestrin *x = bench_object(bench_file(64, 0.0, 7));
    float out[64];
    for (auto _ : state) {
        bench_block(x, out, 64);
        benchmark::DoNotOptimize(out[0]);
    }
    state.counters["from_workers"] =
        (double)render_ahead_copied(x->x_ahead) / (64.0 * (double)state.iterations());
    stub::destroy(x);
    unsetenv("KESTRIN_THREADS");
}

BENCHMARK(BM_PoolBlock)->Arg(0)->Arg(1)->Arg(3)->Arg(7)->Arg(15)->MinTime(0.5)->UseRealTime();

}  // namespace
