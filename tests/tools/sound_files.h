// Test sounds, made on the spot and written with libsndfile.
#pragma once

#include <sndfile.h>

#include <string>
#include <vector>

namespace sounds {

// Interleaved samples, as 32-bit float WAV unless format says otherwise.
inline bool write(const std::string &path, const std::vector<float> &samples, int samplerate,
                  int channels = 1, int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT)
{
    SF_INFO info{};
    info.samplerate = samplerate;
    info.channels = channels;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return false;
    sf_count_t frames = (sf_count_t)samples.size() / channels;
    bool ok = sf_writef_float(f, samples.data(), frames) == frames;
    return sf_close(f) == 0 && ok;
}

}  // namespace sounds
