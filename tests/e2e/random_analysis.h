// An analysis file of random partials: window w, overlap v (w/2 - 1
// partials, a hop of w/v), one in five partials silent in each frame.
#pragma once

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

}  // namespace e2e
