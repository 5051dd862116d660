// An analysis file of random partials: window w, overlap v (w/2 - 1
// partials, a hop of w/v), one in five partials silent in each frame.
#pragma once

#include <stdio.h>

#include <random>
#include <sstream>
#include <string>

namespace e2e {

inline std::string random_analysis(int w, int v, int nframes, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> amp(-0.01f, 0.01f), freq(20.0f, 20000.0f);
    std::ostringstream s;
    s.precision(9);
    s << w << ' ' << v << '\n';
    int n = w / 2 - 1;
    for (int f = 0; f < nframes; f++) {
        for (int k = 0; k < n; k++)
            s << (rng() % 5 ? amp(rng) : 0.0f) << ' ';
        for (int k = 0; k < n; k++)
            s << freq(rng) << ' ';
        s << '\n';
    }
    return s.str();
}

// W 1024, V 4: 511 partials, 172 frames a second at 44.1 kHz, none silent,
// numbers written with nine digits: about 1.9 MB a second, for the disk tests.
inline std::string dense_1024(double seconds, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> amp(0.0f, 0.002f), freq(20.0f, 15000.0f);
    int nframes = (int)(seconds * 44100 / 256);
    std::string t = "1024 4\n";
    char b[32];
    for (int f = 0; f < nframes; f++) {
        for (int k = 0; k < 1022; k++)
            t.append(b, (size_t)snprintf(b, sizeof b, "%.9g ", k < 511 ? amp(rng) : freq(rng)));
        t += '\n';
    }
    return t;
}

}  // namespace e2e
