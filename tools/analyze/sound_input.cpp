/*
 * Opens a sound file, checks it, and hands out its samples as one mono stream through successive
 * reads. With no rate change, a read decodes and mixes straight into the caller's buffer.
 * Otherwise the read asks soxr for output, and soxr calls back here for mono input as it needs it.
 * The file position and the resampler's state live in the sound_input, so reads continue where the
 * last one stopped.
 */
#include "sound_input.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

static size_t resampler_input(void *state, soxr_in_t *data, size_t requested);

bool sound_input_open(sound_input &s, const char *path, int channel, int rate, std::string &why)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        why = std::string(path) + ": " + strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        why = std::string(path) + ": is a folder";
        return false;
    }
    // This trial open lets errno give the reason, such as a denied permission, before libsndfile
    // is involved.
    FILE *probe = fopen(path, "rb");
    if (!probe) {
        why = std::string(path) + ": " + strerror(errno);
        return false;
    }
    fclose(probe);

    s.info = SF_INFO{};
    s.file = sf_open(path, SFM_READ, &s.info);
    if (!s.file) {
        if (sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT)
            why = std::string(path) + ": not a sound format that libsndfile reads";
        else
            why = std::string(path) + ": " + sf_strerror(nullptr);
        return false;
    }
    // Channels count from 1, so a stereo sound accepts 1 and 2; 0 passes too and means the mix.
    if (channel > s.info.channels) {
        why = std::string(path) + ": has " + std::to_string(s.info.channels) +
              " channel(s), no channel " + std::to_string(channel);
        sound_input_close(s);
        return false;
    }
    if (s.info.frames <= 0) {
        why = std::string(path) + ": the sound is empty";
        sound_input_close(s);
        return false;
    }
    s.channel = channel;
    s.rate = rate > 0 ? rate : s.info.samplerate;
    s.frames = s.info.frames;
    if (s.rate != s.info.samplerate) {
        // soxr's high quality: 20-bit precision, a linear-phase filter whose
        // delay it takes out, so the resampled sound starts where the sound did.
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t err = nullptr;
        s.resampler = soxr_create(s.info.samplerate, s.rate, 1, &err, nullptr, &quality, nullptr);
        if (!s.resampler) {
            why = std::string(path) + ": cannot resample: " + soxr_strerror(err);
            sound_input_close(s);
            return false;
        }
        // soxr keeps the address of s for its callbacks, so s must stay at the same place until it
        // is closed. Each callback asks for at most 4096 samples.
        soxr_set_input_fn(s.resampler, resampler_input, &s, 4096);
        // For example, 1000 frames at 44100 Hz become 1088 at 48000 Hz. A very short sound can
        // round to 0, hence the minimum of 1.
        s.frames = (long long)llround((double)s.info.frames * s.rate / s.info.samplerate);
        if (s.frames < 1)
            s.frames = 1;
    }
    return true;
}

// The null checks let failed opens call this half-way through, and the resets make a second call
// harmless.
void sound_input_close(sound_input &s)
{
    if (s.file)
        sf_close(s.file);
    if (s.resampler)
        soxr_delete(s.resampler);
    s.file = nullptr;
    s.resampler = nullptr;
}

// Reads up to n mono samples at the sound's own rate; returns how many.
static long long read_source(sound_input &s, float *out, long long n)
{
    int channels = s.info.channels;
    long long done = 0;
    while (done < n) {
        long long want = std::min<long long>(n - done, 4096);
        s.interleaved.resize((size_t)(want * channels));
        sf_count_t got = sf_readf_float(s.file, s.interleaved.data(), want);
        if (got <= 0)
            break;
        for (sf_count_t i = 0; i < got; i++) {
            const float *frame = &s.interleaved[(size_t)(i * channels)];
            // For a stereo frame of 0.2 and 0.6, channel 2 gives 0.6 and the mix gives their mean,
            // 0.4.
            if (s.channel > 0) {
                out[done + i] = frame[s.channel - 1];
            } else {
                double sum = 0;
                for (int c = 0; c < channels; c++)
                    sum += frame[c];
                out[done + i] = (float)(sum / channels);
            }
        }
        done += got;
    }
    return done;
}

// A return of 0 tells soxr that the input has ended, so it flushes what its filter still holds.
// The samples stay in s.mono until the next call overwrites them.
static size_t resampler_input(void *state, soxr_in_t *data, size_t requested)
{
    sound_input &s = *(sound_input *)state;
    s.mono.resize(requested);
    *data = s.mono.data();
    return (size_t)read_source(s, s.mono.data(), (long long)requested);
}

long long sound_input_read(void *state, float *out, long long n)
{
    sound_input &s = *(sound_input *)state;
    if (!s.resampler)
        return read_source(s, out, n);
    long long done = 0;
    while (done < n) {
        size_t got = soxr_output(s.resampler, out + done, (size_t)(n - done));
        if (got == 0)
            break;
        done += (long long)got;
    }
    return done;
}
