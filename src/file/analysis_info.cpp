/*
 * Reads an analysis file up to three times through one analysis_stream and prints what was found.
 * The first pass counts the whole frames and tallies silence and numbers that are not finite. The
 * next two skip that many frames and count the numbers left over, once in the plain file and once
 * with a number appended; comparing the two counts tells a file that simply ends from one that
 * holds unreadable text. Each pass reads the header from the FILE first and only then resets the
 * stream, which buffers ahead.
 */
#include "file/analysis_info.h"

#include <math.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "file/analysis_reader.h"
#include "file/analysis_stream.h"
#include "runtime/nonfinite.h"

// The name as given (the object also tries Pd's search path), refused when it
// is a folder, as the object does.
static FILE *open_file(const char *path)
{
    FILE *f = fopen(path, "r");
    struct stat st;
    // On some systems fopen opens a folder for reading and only the reads fail, so the type is
    // checked here.
    if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        f = nullptr;
    }
    return f;
}

// The file with " 0" after its end. Where the file's own reading stops after
// r numbers, this one reads r + 1 when only white space followed them.
#if defined(_WIN32)
// Windows has no fopencookie: a copy in a temporary file, deleted when closed.
static FILE *open_with_sentinel(const char *path)
{
    FILE *in = open_file(path);
    if (!in)
        return nullptr;
    char dir[MAX_PATH + 1], name[MAX_PATH + 1];
    FILE *out = nullptr;
    if (GetTempPathA(sizeof dir, dir) && GetTempFileNameA(dir, "kst", 0, name))
        out = fopen(name, "w+bTD");
    if (out) {
        char buf[65536];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, in)) > 0)
            fwrite(buf, 1, got, out);
        fputs(" 0", out);
        // Besides going back to the start, this is the repositioning that C requires between
        // writing a stream and reading it.
        rewind(out);
    }
    fclose(in);
    return out;
}
#else
// The state behind the cookie stream: the real file, and how many of the two tail characters are
// still to be handed out.
struct sentinel {
    FILE *file;
    int left;
};

static ssize_t sentinel_read(void *cookie, char *buf, size_t size)
{
    sentinel &s = *(sentinel *)cookie;
    size_t got = fread(buf, 1, size, s.file);
    if (got > 0)
        return (ssize_t)got;
    static const char tail[] = " 0";
    // With left at 2 this gives tail[0], the space, then with left at 1 tail[1], the digit; at 0
    // the call returns 0, which is the end of the stream. The space keeps a last number whole: a
    // file ending in 440 reads as 440 and 0, not as 4400.
    while (got < size && s.left > 0)
        buf[got++] = tail[2 - s.left--];
    return (ssize_t)got;
}

static int sentinel_close(void *cookie)
{
    sentinel *s = (sentinel *)cookie;
    // Closing the cookie stream closes the file under it too, so callers close only what
    // open_with_sentinel returned.
    int r = fclose(s->file);
    delete s;
    return r;
}

static FILE *open_with_sentinel(const char *path)
{
    FILE *in = open_file(path);
    if (!in)
        return nullptr;
    sentinel *s = new sentinel{in, 2};
    FILE *g = fopencookie(s, "r", {sentinel_read, nullptr, nullptr, sentinel_close});
    if (!g) {
        // No stream was made, so sentinel_close will not run and both have to be released here.
        fclose(in);
        delete s;
    }
    return g;
}
#endif

// How many numbers the object's reader takes after `frames` whole frames.
static long long numbers_after(FILE *f, analysis_stream *r, long long frames, std::vector<float> &amp,
                               std::vector<float> &freq)
{
    analysis_header h;
    if (!analysis_read_header(f, &h))
        return -1;
    // Drops whatever the stream still buffers from an earlier pass, so that reading goes on right
    // after this file's header.
    analysis_stream_reset(r, f);
    // The results are not checked: the first pass has already read this many frames whole.
    for (long long j = 0; j < frames; j++)
        analysis_stream_read_frame(r, amp.data(), freq.data(), h.npartials);
    long long count = 0;
    double d;
    // Fewer than 2N numbers should be left, or the first pass would have counted another frame;
    // the limit ends the count in any case.
    while (count <= 2LL * h.npartials && analysis_stream_read_number(r, &d))
        count++;
    return count;
}

// What was wrong with a header that the object's reader refused.
static const char *header_problem(const char *path)
{
    FILE *f = fopen(path, "r");
    long long w, v;
    const char *why;
    // The tests follow the order of analysis_read_header, so the last branch is left with W and V
    // each in range but W / V below 1, as 4 / 5 is 0.
    if (fscanf(f, "%lld", &w) != 1 || fscanf(f, "%lld", &v) != 1)
        why = "it does not begin with two whole numbers, the window W and the overlap V";
    else if (w < 4 || w > 131072)
        why = "the window W is not from 4 to 131072";
    else if (v < 1)
        why = "the overlap V is below 1";
    else
        why = "the overlap V exceeds the window W: the hop W/V would be 0";
    fclose(f);
    return why;
}

int analysis_info(const char *path, FILE *out)
{
    FILE *f = open_file(path);
    if (!f) {
        fprintf(out, "%s: kestrin~ would say \"kestrin~ error: cannot open file\": it is missing, "
                     "unreadable or a folder\n", path);
        return 1;
    }
    analysis_stream *r = analysis_stream_new();
    analysis_header h;
    if (!r || !analysis_read_header(f, &h)) {
        fclose(f);
        analysis_stream_free(r);
        fprintf(out, "%s: kestrin~ would say \"kestrin~ error: invalid analysis file\": %s\n", path,
                header_problem(path));
        return 1;
    }
    analysis_stream_reset(r, f);

    // The frames as kestrin~ plays them, one after the other.
    int32_t n = h.npartials;
    // W is at least 4, so n is at least 1 and the percentage below never divides by zero once a
    // frame was read.
    std::vector<float> amp(n), freq(n);
    std::vector<char> sounds(n, 0);
    long long frames = 0, silent = 0, bad_amps = 0, bad_freqs = 0;
    while (analysis_stream_read_frame(r, amp.data(), freq.data(), n)) {
        frames++;
        // Has to come before the loop: a NaN compares unequal to 0 and would otherwise count as a
        // sounding amplitude.
        bad_amps += kestrin_zero_nonfinite(amp.data(), n);  // as kestrin~ plays them
        for (int32_t k = 0; k < n; k++) {
            bad_freqs += !isfinite(freq[k]);
            silent += amp[k] == 0;
            // Stays set once any frame gives this partial an amplitude other than 0.
            sounds[k] |= amp[k] != 0;
        }
    }
    long long never = 0;
    for (char s : sounds)
        never += !s;

    // Why the reading stopped: the numbers after the last whole frame, in the
    // file and in the file followed by " 0".
    rewind(f);
    // Overwrites amp and freq, whose tallies are complete by now.
    long long after = numbers_after(f, r, frames, amp, freq);
    fclose(f);
    long long after_sentinel = -1;
    FILE *g = open_with_sentinel(path);
    if (g) {
        after_sentinel = numbers_after(g, r, frames, amp, freq);
        fclose(g);
    }
    analysis_stream_free(r);
    // The appended number is counted only if reading gets to the end. With N = 3 and 4 numbers
    // left over, a file that ends there gives 4 and 5; one with a word there gives 4 and 4, as
    // both passes stop at the word.
    bool text = after_sentinel == after;

    fprintf(out, "%s\n", path);
    fprintf(out, "window %d, overlap %d: %d partials, hop %d samples\n", h.window, h.overlap, n,
            h.hop);
    // Each frame lasts one hop: 1000 frames at hop 256 are 256000 samples, 5.805 s at 44.1 kHz.
    double samples = (double)frames * h.hop;
    fprintf(out, "%lld whole frame%s: %.3f s at 44.1 kHz, %.3f s at 48 kHz (at speed 1)\n", frames,
            frames == 1 ? "" : "s", samples / 44100, samples / 48000);
    if (frames > 0) {
        fprintf(out, "silent: %.1f %% of the amplitudes are 0; %lld of %d partials never sound\n",
                100.0 * silent / ((double)frames * n), never, n);
        if (bad_amps + bad_freqs == 0)
            fprintf(out, "not finite: none of the numbers\n");
        else
            fprintf(out, "not finite: %lld amplitude%s (played as 0) and %lld frequenc%s (that "
                         "partial silent for its frame): NaN, infinity, or beyond float's range\n",
                    bad_amps, bad_amps == 1 ? "" : "s", bad_freqs, bad_freqs == 1 ? "y" : "ies");
    }
    // Leftover numbers belong to the frame after the last whole one, N amplitudes and then N
    // frequencies: for N = 3, 4 of 6 means that all its amplitudes and one frequency were there.
    long long next = frames + 1, total = 2LL * n;
    if (!text && after == 0)
        fprintf(out, "end: the end of the file, after frame %lld\n", frames);
    else if (!text)
        fprintf(out, "end: after frame %lld: the file ends inside frame %lld (%lld of its %lld "
                     "numbers), which never plays\n", frames, next, after, total);
    else if (after == 0)
        fprintf(out, "end: after frame %lld: text that is not a number where frame %lld would "
                     "begin\n", frames, next);
    else
        fprintf(out, "end: after frame %lld: frame %lld holds text that is not a number after "
                     "%lld of its %lld numbers; that frame never plays\n", frames, next, after,
                total);
    if (frames == 0)
        fprintf(out, "no whole frame: a bang ends at once, with the end-of-file bang\n");
    return frames > 0 ? 0 : 1;
}
