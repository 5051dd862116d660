// Reading the analysis file: a header of two integers (window, overlap), then
// frames of N amplitudes and N frequencies, all separated by white space.
// Host-free, so tests and tools can call it directly.
#pragma once

#include <stdint.h>
#include <stdio.h>

// Header limits that the object accepts.
enum { KESTRIN_MIN_WINDOW = 4, KESTRIN_MAX_WINDOW = 131072 };

struct analysis_header {
    int32_t window;     // W
    int32_t overlap;    // V
    int32_t npartials;  // W / 2 - 1
    int32_t hop;        // W / V
};

// Reads the header at the stream's position. Returns 1 when it holds two
// integers that make a playable file: 4 <= W <= 131072, V >= 1, W / V >= 1.
int analysis_read_header(FILE *f, analysis_header *h);

// Reads one frame of n amplitudes and n frequencies, each parsed as a double
// and rounded to float. Returns 1 only when all 2n numbers were read; 0 at the
// end of the file, at a number that does not parse, or at a frame cut short.
int analysis_read_frame(FILE *f, float *amp, float *freq, int32_t n);

// Skips the two header integers after a rewind.
void analysis_skip_header(FILE *f);
