// kestrin-analyze: writes an analysis file that kestrin~ plays, from any sound
// that libsndfile reads.
#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <string>
#include <vector>

#include "file/analysis_info.h"
#include "file/analysis_writer.h"
#include "sound_input.h"
#include "analysis/sound_analysis.h"

// Turns a command line into one analysis run: options are checked first, then the paths, then the
// sound, and the output is opened last, so a refusal at an earlier step leaves it untouched. The
// analysis pulls samples from the open sound through a callback and passes its results to the
// writer, so both stay open until it returns. Failing steps leave their reason in a shared string,
// printed once by main's exit path. While the writer is in use a file-level pointer names it, so
// that a signal can abandon the output.
static const char usage[] =
    "usage: kestrin-analyze [OPTIONS] INPUT OUTPUT\n"
    "       kestrin-analyze --info FILE\n"
    "\n"
    "Analyses a sound (WAV, AIFF, FLAC, or anything else libsndfile reads) into an\n"
    "analysis file for kestrin~: a Hann-windowed short-time Fourier transform with\n"
    "one partial per bin 1 .. W/2-1, each with its amplitude and phase-vocoder\n"
    "frequency. Played at speed 1 and pitch 1, a steady sine comes back at its\n"
    "original amplitude and frequency.\n"
    "\n"
    "A file plays at the speed it was analysed only in a Pd running at the rate it\n"
    "was analysed at: use --rate to analyse at the rate Pd runs at.\n"
    "\n"
    "options:\n"
    "  --window W    window size in samples, 4 to 131072 (default 2048)\n"
    "  --overlap V   windows per window length: the hop is W/V (default 8)\n"
    "  --floor DB    write amplitudes below DB dBFS as 0: smaller files that cost\n"
    "                kestrin~ less (default -80; none writes every amplitude)\n"
    "  --channel C   analyse channel C only (1 is the first; default: mix to mono)\n"
    "  --rate R      resample to R Hz first (with libsoxr), for a Pd running at R\n"
    "  --force       replace OUTPUT even when it is not an analysis file\n"
    "  --info FILE   tell what an analysis file holds and where kestrin~ stops playing\n"
    "                it; exits 0 when kestrin~ plays at least one frame of it\n"
    "  --help        show this\n";

// Points at a local of main, so it is set only once the writer is open and cleared before main
// returns.
static analysis_writer *pending;

static void on_signal(int sig)
{
    if (pending)
        analysis_writer_abandon(*pending);
    // With the default action back, raise ends the process by the signal itself, so a calling
    // shell sees an interrupted run rather than an exit code. Without this the signal would come
    // back to this handler.
    signal(sig, SIG_DFL);
    raise(sig);
}

struct percent_shown {
    const char *input;
    // Last percentage printed. It starts at -1, so 0% is shown too, and main can tell from it
    // whether a progress line needs ending.
    int percent;
};

static void show_percent(void *state, double fraction)
{
    percent_shown &s = *(percent_shown *)state;
    // Truncated, so 0.999 shows 99 and 100 appears only at the full fraction. Printing only on a
    // change keeps frequent reports from flooding the terminal.
    int percent = (int)(100 * fraction);
    if (percent != s.percent)
        fprintf(stderr, "\rkestrin-analyze: %s %3d%%", s.input, percent);
    s.percent = percent;
}

// One file by two names: the same device and inode, so through any link.
// Windows' stat gives every file inode 0: there the volume and file index.
static bool same_file(const char *a, const char *b, const struct stat &sb)
{
#if defined(_WIN32)
    (void)sb;
    BY_HANDLE_FILE_INFORMATION info[2];
    const char *names[2] = {a, b};
    for (int i = 0; i < 2; i++) {
        // Access 0 asks for the file's attributes only, and full sharing lets it open beside other
        // users of the file. The backup flag is what lets a folder be opened this way.
        HANDLE h = CreateFileA(names[i], 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        bool got = GetFileInformationByHandle(h, &info[i]);
        CloseHandle(h);
        if (!got)
            return false;
    }
    // A file index is unique only within its volume, so the serial number has to match as well.
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh &&
           info[0].nFileIndexLow == info[1].nFileIndexLow;
#else
    (void)b;
    struct stat sa;
    return stat(a, &sa) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
#endif
}

// Nothing the user gave is written over: not the input itself, nor an
// existing file that is not an analysis file unless forced. An existing
// analysis file is replaced.
static bool output_may_be_written(const char *input, const char *output, bool force,
                                  std::string &why)
{
    struct stat out;
    // Any failure of stat lets the run go on, not just a missing file; opening the writer then
    // decides.
    if (stat(output, &out) != 0)
        return true;
    // This and the folder test come before force is looked at, so --force cannot override either.
    if (same_file(input, output, out)) {
        why = std::string(output) + ": is the input " + input + " itself: not written over";
        return false;
    }
    if (S_ISDIR(out.st_mode)) {
        why = std::string(output) + ": is a folder";
        return false;
    }
    // An empty file has nothing to lose, so it needs no --force.
    if (force || out.st_size == 0)
        return true;
    FILE *f = fopen(output, "rb");
    analysis_header h;
    // A file that cannot be opened for reading counts as not an analysis file, and is refused with
    // the same message.
    bool analysis = f && analysis_read_header(f, &h) == 1;
    if (f)
        fclose(f);
    if (!analysis)
        why = std::string(output) + ": exists and is not an analysis file: not replaced "
                                    "(--force replaces it)";
    return analysis;
}

static int fail(const std::string &why)
{
    fprintf(stderr, "kestrin-analyze: %s\n", why.c_str());
    return 1;
}

// Status 2 marks a wrong command line, apart from the 1 that fail returns for a run that could not
// be done.
static int usage_error(const std::string &why)
{
    fprintf(stderr, "kestrin-analyze: %s (see --help)\n", why.c_str());
    return 2;
}

// Takes the whole string or nothing: "12x" stops at the x, "" is caught by the test of *s, and a
// number too large for long sets errno. The output is overwritten even on failure, and the range
// is left to the caller.
static bool parse_int(const char *s, long &out)
{
    char *end;
    // strtol leaves errno alone on success, so an older error would make a good number fail.
    errno = 0;
    out = strtol(s, &end, 10);
    return *s && !*end && errno == 0;
}

int main(int argc, char **argv)
{
    // Chosen by scripts/measure-defaults.sh: close to the original on speech,
    // drums and chords at a cost that Pd affords (see the README).
    long window = 2048, overlap = 8, channel = 0, rate = 0;
    double floor_db = -80;
    const char *info = nullptr;
    bool force = false;
    static const option longopts[] = {
        {"window", required_argument, nullptr, 'w'},
        {"overlap", required_argument, nullptr, 'v'},
        {"floor", required_argument, nullptr, 'f'},
        {"channel", required_argument, nullptr, 'c'},
        {"rate", required_argument, nullptr, 'r'},
        {"info", required_argument, nullptr, 'i'},
        {"force", no_argument, nullptr, 'F'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    // Silences getopt's own messages; the default case below reports the option in this program's
    // form.
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'w':
            if (!parse_int(optarg, window) || window < 4 || window > 131072)
                return usage_error("--window must be a whole number from 4 to 131072");
            break;
        case 'v':
            if (!parse_int(optarg, overlap) || overlap < 1)
                return usage_error("--overlap must be a whole number of at least 1");
            break;
        case 'f': {
            if (strcmp(optarg, "none") == 0) {
                // No finite level lies below minus infinity, so no nonzero amplitude falls under
                // the floor.
                floor_db = -INFINITY;
                break;
            }
            char *end;
            floor_db = strtod(optarg, &end);
            // NaN needs its own test, since it would pass the comparison with 0 below.
            if (!*optarg || *end || isnan(floor_db))
                return usage_error("--floor must be a number of dB, e.g. -90");
            if (floor_db > 0)
                return usage_error("--floor must be at most 0 dBFS: a level below full scale, "
                                   "e.g. -90");
            break;
        }
        case 'c':
            // 0 is refused because it stands for no choice, which mixes the channels.
            if (!parse_int(optarg, channel) || channel < 1)
                return usage_error("--channel must be a channel number from 1");
            break;
        case 'r':
            if (!parse_int(optarg, rate) || rate < 1000 || rate > 768000)
                return usage_error("--rate must be a whole number of Hz from 1000 to 768000");
            break;
        case 'i':
            info = optarg;
            break;
        case 'F':
            force = true;
            break;
        case 'h':
            fputs(usage, stdout);
            return 0;
        default:
            return usage_error(std::string("unknown or incomplete option ") + argv[optind - 1]);
        }
    }
    if (info) {
        if (argc != optind)
            return usage_error("--info takes one analysis file and nothing else");
        return analysis_info(info, stdout);
    }
    if (argc - optind != 2)
        return usage_error("needs an INPUT and an OUTPUT file");
    // Checked after the loop because the two options may come in either order. The division is
    // whole: 4 / 8 gives 0 and is refused, while 1000 / 3 gives a hop of 333. It also bounds the
    // overlap by the window, so the later casts to int lose nothing.
    if (window / overlap < 1)
        return usage_error("--overlap must not exceed --window: the hop W/V must be at least 1");
    const char *input = argv[optind], *output = argv[optind + 1];

    std::string why;
    if (!output_may_be_written(input, output, force, why))
        return fail(why);
    sound_input in;
    if (!sound_input_open(in, input, (int)channel, (int)rate, why))
        return fail(why);
    if (in.frames < window) {
        sound_input_close(in);
        // 0 means that not even the smallest window fits, which selects the other message.
        long long fits = analysis_largest_window(in.frames);
        std::string length = std::string(input) + ": the sound is " + std::to_string(in.frames) +
                             " samples long, shorter than one window of " +
                             std::to_string(window) + ": ";
        return fail(length + (fits ? "--window " + std::to_string(fits) + " or less fits"
                                   : "no window fits (the smallest is 4)"));
    }
    if (in.info.channels > 1 && channel == 0)
        fprintf(stderr, "kestrin-analyze: %s has %d channels: mixing them to mono "
                        "(--channel C analyses one)\n", input, in.info.channels);
    if (rate == 0 && in.rate != 44100)
        fprintf(stderr, "kestrin-analyze: %s is at %d Hz: the file will play at its analysed "
                        "speed only in a Pd running at %d Hz (for Pd at 44.1 kHz, add --rate "
                        "44100)\n", input, in.rate, in.rate);

    analysis_writer out;
    if (!analysis_writer_open(out, output, (int)window, (int)overlap, why)) {
        sound_input_close(in);
        return fail(why);
    }
    // Set before the handlers are installed, so a signal they catch finds the writer.
    pending = &out;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
#if defined(SIGHUP)
    signal(SIGHUP, on_signal);
#endif

    analysis_settings settings;
    settings.window = (int)window;
    settings.overlap = (int)overlap;
    settings.floor_db = floor_db;
    analysis_source src;
    src.samples = in.frames;
    src.samplerate = in.rate;
    src.read = sound_input_read;
    src.state = &in;
    src.name = input;
    percent_shown shown{input, -1};
    analysis_control ctl;
    // Progress is for a terminal only; redirected to a log, the carriage returns would pile up.
    if (isatty(STDERR_FILENO)) {
        ctl.report = show_percent;
        ctl.report_state = &shown;
    }
    bool ok = analysis_write(out, settings, src, ctl, why);
    // Ends the progress line, so that an error message starts on a line of its own.
    if (shown.percent >= 0)
        fputc('\n', stderr);
    sound_input_close(in);
    // The handlers stay installed, so from here a signal just ends the process.
    pending = nullptr;
    return ok ? 0 : fail(why);
}
