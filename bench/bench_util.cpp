/*
 * Writes a repeatable random analysis file, has an object play it, and runs that object block by
 * block. The path from bench_file goes to bench_object once, since opening consumes the file.
 * bench_block then loops playback for as long as it is called.
 */
#include "bench_util.h"

#include <stdio.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "host_stub.h"

std::string bench_file(int nframes, double silent, unsigned seed)
{
    char name[64];
    snprintf(name, sizeof name, "/tmp/kestrin-bench-%d-%u-%d.txt", (int)getpid(), seed,
             (int)(silent * 100));
    FILE *f = fopen(name, "w");
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> amp(0.0f, 0.01f), freq(20.0f, 15000.0f), u(0.0f, 1.0f);
    const int n = 511;
    std::vector<bool> off(n);
    // Drawn once, before the frames, so the same partials stay silent throughout; at 0.5 about
    // half of the 511 are off.
    for (int k = 0; k < n; k++)
        off[k] = u(rng) < silent;
    fprintf(f, "1024 4\n");
    for (int fr = 0; fr < nframes; fr++) {
        for (int k = 0; k < n; k++)
            fprintf(f, "%.9g ", off[k] ? 0.0f : amp(rng));
        for (int k = 0; k < n; k++)
            fprintf(f, "%.9g ", freq(rng));
        fprintf(f, "\n");
    }
    fclose(f);
    return name;
}

t_kestrin *bench_object(const std::string &path)
{
    t_kestrin *x = stub::create();
    stub::send(x, "open", {stub::sym(path.c_str())});
    unlink(path.c_str());  // the object reads it open; nothing stays behind in /tmp
    stub::send(x, "bang");
    return x;
}

// The benchmarks time the single-precision build, whose samples are floats.
static_assert(sizeof(t_sample) == sizeof(float), "benchmarks need PD_FLOATSIZE 32");

void bench_block(t_kestrin *x, float *out, int n)
{
    // Static storage makes the input all zeros; n must not exceed 4096.
    static float in[4096];
    t_int w[5] = {0, (t_int)in, (t_int)out, (t_int)n, (t_int)x};
    kestrin_perform(w);
    if (x->x_playing == 0.0f) {
        // Clocks left pending by the pass that ended run before the next one starts.
        stub::run_clocks();
        stub::send(x, "bang");
    }
}
