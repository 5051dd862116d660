// Analysis files and objects for the benchmarks, on the tests' stand-in host.
#pragma once

#include <string>

#include "object/kestrin.h"

// Writes an analysis file of W 1024, V 4 (511 partials, hop 256) with the
// given share of partials silent in every frame. Returns its path.
std::string bench_file(int nframes, double silent, unsigned seed);

// An object playing the file from its first frame.
t_kestrin *bench_object(const std::string &path);

// One block through kestrin_perform; restarts the file when it has ended.
void bench_block(t_kestrin *x, float *out, int n);
