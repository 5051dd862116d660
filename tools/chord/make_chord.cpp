// make-chord: writes an analysis file for kestrin~ without any sound to start
// from: a four-note chord with vibrato that swells and slowly fades.
//   make-chord OUTPUT [SECONDS]
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

static void put_row(FILE *f, const std::vector<float> &row)
{
    for (size_t k = 0; k < row.size(); k++) {
        if (row[k] == 0.0f)
            fputc('0', f);
        else
            fprintf(f, "%.9g", (double)row[k]);
        fputc(k + 1 == row.size() ? '\n' : ' ', f);
    }
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: make-chord OUTPUT [SECONDS]\n");
        return 2;
    }
    double seconds = argc == 3 ? atof(argv[2]) : 6.0;
    if (!(seconds > 0 && seconds <= 600)) {
        fprintf(stderr, "make-chord: SECONDS must be from 0 to 600\n");
        return 2;
    }
    FILE *f = fopen(argv[1], "w");
    if (!f) {
        perror(argv[1]);
        return 1;
    }

    // W 512 and V 2: 255 partials, a hop of 256 samples (5.8 ms at 44.1 kHz).
    const int window = 512, overlap = 2, hop = window / overlap, npartials = window / 2 - 1;
    const double sr = 44100, two_pi = 6.283185307179586;
    const double notes[] = {220.0, 261.63, 329.63, 392.0};  // A minor seventh
    const int harmonics = 4;
    int frames = (int)(seconds * sr / hop);

    fprintf(f, "%d %d\n", window, overlap);
    std::vector<float> amp(npartials), freq(npartials);
    for (int j = 1; j <= frames; j++) {
        double t = (double)j * hop / sr;
        double swell = fmin(1.0, t / 0.8);
        double fade = pow(1.0 - t / seconds, 1.5);
        amp.assign(npartials, 0.0f);
        freq.assign(npartials, 0.0f);
        int p = 0;
        for (int n = 0; n < 4; n++) {
            // Each note's vibrato has its own rate, so the chord shimmers.
            double rate = 5.0 + 0.4 * n;
            double vib = 1.0 + 0.006 * sin(two_pi * rate * t + n);
            for (int h = 1; h <= harmonics; h++, p++) {
                amp[p] = (float)(0.06 * swell * fade / h);
                freq[p] = (float)(notes[n] * h * vib);
            }
        }
        put_row(f, amp);
        put_row(f, freq);
    }
    if (fclose(f) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
