// The soak run's two halves, for scripts/soak.sh.
//   soak_tool plan DIR SECONDS SEED   analysis files, a timed list of events and the patch
//   soak_tool check DIR               checks the recorded chunks and the memory samples
//
// The patch plays for SECONDS of audio at 44.1 kHz with N = 511 partials, and
// every few seconds changes speed (freeze included) or pitch, bangs, or reopens
// one of two files; the end-of-file bang is sent back as a bang. The outlet is
// recorded in chunks, with a second track that marks NaN and inf (tabwrite~
// would store them as 0) and the blocks where playback restarts or ends.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int kRate = 44100;
const int kBlock = 64;
const int kChunkBlocks = 16384;  // 1048576 samples, about 24 s, per recorded file
const int kMarkRestart = 4;      // in the mark track: a bang, an open or the end of the file

// W 1024, V 4: 511 partials, hop 256. A harmonic tone with vibrato and a slow
// swell; partials above 40 are silent.
void write_analysis(const std::string &path, double f0, double seconds, double vibrato_hz)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        perror(path.c_str());
        exit(2);
    }
    fprintf(f, "1024 4\n");
    int frames = (int)(seconds * kRate / 256);
    for (int i = 0; i < frames; i++) {
        double t = i * 256.0 / kRate;
        double swell = 0.6 + 0.4 * sin(2 * M_PI * t / seconds);
        double vib = 1.0 + 0.01 * sin(2 * M_PI * vibrato_hz * t);
        for (int k = 1; k <= 511; k++)
            fprintf(f, "%.6g ", k <= 40 ? swell * 0.25 / k : 0.0);
        for (int k = 1; k <= 511; k++)
            fprintf(f, "%.7g ", f0 * k * vib);
        fputc('\n', f);
    }
    fclose(f);
}

int plan(const std::string &dir, double seconds, unsigned seed)
{
    write_analysis(dir + "/a.txt", 110.0, 12.0, 5.0);
    write_analysis(dir + "/b.txt", 164.8, 7.0, 3.0);

    // qlist lines: milliseconds after the previous line, a receiver, a message.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> gap(2.0, 5.0), unit(0.0, 1.0);
    std::ofstream q(dir + "/events.txt");
    std::ofstream log(dir + "/events.log");
    q << "0 ctl open " << dir << "/a.txt;\n0 ctl bang;\n0 mark " << kMarkRestart << ";\n";
    const double speeds[] = {0.0, 0.0, 0.25, 0.5, 1.0, 1.0, 1.5, 2.0, 3.0, 0.7};
    std::ofstream changes(dir + "/changes.txt");  // when speed or pitch changes, in ms
    double t = 0;
    long ms = 0;
    int counts[4] = {};
    for (;;) {
        double dt = gap(rng);
        t += dt;
        if (t > seconds - 1)
            break;
        double u = unit(rng);
        std::ostringstream line;
        line << (long)(dt * 1000) << " ";
        ms += (long)(dt * 1000);
        if (u < 0.4) {
            double s = u < 0.2 ? speeds[rng() % 10] : 0.1 + 3.9 * unit(rng);
            line << "spd " << s << ";";
            counts[0]++;
            changes << ms << "\n";
        } else if (u < 0.75) {
            line << "pit " << 0.5 + 1.5 * unit(rng) << ";";
            counts[1]++;
            changes << ms << "\n";
        } else if (u < 0.88) {
            line << "ctl bang;\n0 mark " << kMarkRestart << ";";
            counts[2]++;
        } else {
            line << "ctl open " << dir << (rng() % 2 ? "/a.txt" : "/b.txt") << ";\n0 ctl bang;\n0 mark "
                 << kMarkRestart << ";";
            counts[3]++;
        }
        q << line.str() << "\n";
    }
    log << "speed " << counts[0] << " pitch " << counts[1] << " bang " << counts[2] << " reopen "
        << counts[3] << "\n";

    // The patch. Objects are numbered in the order they are written.
    long blocks = (long)ceil(seconds * kRate / kBlock);
    std::vector<std::string> o;
    std::vector<std::string> c;
    auto obj = [&](const std::string &kind, const std::string &text) {
        o.push_back("#X " + kind + " 10 " + std::to_string(10 + 20 * o.size()) + " " + text + ";");
        return (int)o.size() - 1;
    };
    auto con = [&](int a, int out, int b, int in) {
        c.push_back("#X connect " + std::to_string(a) + " " + std::to_string(out) + " " +
                    std::to_string(b) + " " + std::to_string(in) + ";");
    };
    int chunk = kChunkBlocks * kBlock;
    int load = obj("obj", "loadbang");
    int start = obj("obj", "t b b b b");
    int dsp = obj("msg", "\\; pd dsp 1");
    int k = obj("obj", "kestrin~");
    int rctl = obj("obj", "r ctl");
    int rspd = obj("obj", "r spd");
    int rpit = obj("obj", "r pit");
    obj("obj", "table rec " + std::to_string(chunk));
    obj("obj", "table marks " + std::to_string(chunk));
    int rec = obj("obj", "tabwrite~ rec");
    int flag = obj("obj", "expr~ (\\$v1 != \\$v1) + 2 * (\\$v1 > 3.4e38) + 2 * (\\$v1 < -3.4e38)");
    int plus = obj("obj", "+~");
    int marks = obj("obj", "tabwrite~ marks");
    int mark = obj("obj", "sig~");
    int rmark = obj("obj", "r mark");
    int markset = obj("obj", "t b f");
    int markdel = obj("obj", "del 2");
    int zero = obj("msg", "0");
    int eof = obj("obj", "t b b");
    int eofmark = obj("msg", std::to_string(kMarkRestart));
    int eofprint = obj("obj", "print eof");
    int qlist = obj("obj", "qlist");
    int qread = obj("msg", "read " + dir + "/events.txt \\, tempo 1 \\, bang");
    int tick = obj("obj", "bang~");
    int count = obj("obj", "f 0");
    int inc = obj("obj", "+ 1");
    int selend = obj("obj", "sel " + std::to_string(blocks));
    int modc = obj("obj", "mod " + std::to_string(kChunkBlocks));
    int sel0 = obj("obj", "sel 0");
    int chunkno = obj("obj", "f 0");
    int chunkinc = obj("obj", "+ 1");
    int save = obj("obj", "t b b f");
    int name = obj("obj", "makefilename " + dir + "/chunk%05d");
    int wr = obj("obj", "t s s");
    int wrec = obj("msg", "write -bytes 4 \\$1.wav rec");
    int wmark = obj("msg", "write -bytes 4 \\$1.marks.wav marks");
    int sf = obj("obj", "soundfiler");
    int fin = obj("obj", "t b b");
    int quit = obj("msg", "\\; pd quit");
    int done = obj("obj", "print soak");
    int donemsg = obj("msg", "finished");

    con(load, 0, start, 0);
    con(start, 3, dsp, 0);
    con(start, 2, rec, 0);
    con(start, 2, marks, 0);
    con(start, 1, qread, 0);
    con(qread, 0, qlist, 0);
    con(rctl, 0, k, 0);
    con(rspd, 0, k, 1);
    con(rpit, 0, k, 2);
    con(k, 0, rec, 0);
    con(k, 0, flag, 0);
    con(flag, 0, plus, 0);
    con(mark, 0, plus, 1);
    con(plus, 0, marks, 0);
    // A mark lasts a block or two: set now, cleared 2 ms (1.4 blocks) later.
    con(rmark, 0, markset, 0);
    con(markset, 1, mark, 0);
    con(markset, 0, markdel, 0);
    con(markdel, 0, zero, 0);
    con(zero, 0, mark, 0);
    con(k, 1, eof, 0);
    con(eof, 1, eofmark, 0);
    con(eofmark, 0, markset, 0);
    con(eof, 0, k, 0);
    con(eof, 0, eofprint, 0);
    // Block counter: a chunk is written after its last block, then recording restarts.
    con(tick, 0, count, 0);
    con(count, 0, inc, 0);
    con(inc, 0, count, 1);
    con(inc, 0, selend, 0);
    con(inc, 0, modc, 0);
    con(modc, 0, sel0, 0);
    con(sel0, 0, chunkno, 0);
    con(chunkno, 0, chunkinc, 0);
    con(chunkinc, 0, chunkno, 1);
    con(chunkno, 0, save, 0);
    con(save, 2, name, 0);
    con(name, 0, wr, 0);
    con(wr, 1, wrec, 0);
    con(wr, 0, wmark, 0);
    con(wrec, 0, sf, 0);
    con(wmark, 0, sf, 0);
    con(save, 1, rec, 0);
    con(save, 1, marks, 0);
    // At the end: the last, partial chunk, then quit.
    con(selend, 0, fin, 0);
    con(fin, 1, chunkno, 0);
    con(fin, 0, donemsg, 0);
    con(donemsg, 0, done, 0);
    con(fin, 0, quit, 0);
    (void)save;

    std::ofstream p(dir + "/soak.pd");
    p << "#N canvas 0 0 800 600 12;\n";
    for (auto &l : o)
        p << l << "\n";
    for (auto &l : c)
        p << l << "\n";
    return 0;
}

std::vector<float> read_wav(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    size_t pos = 12;
    while (d.size() >= 12 && pos + 8 <= d.size()) {
        uint32_t len;
        memcpy(&len, d.data() + pos + 4, 4);
        if (d.compare(pos, 4, "data") == 0) {
            size_t n = std::min<size_t>(len, d.size() - pos - 8) / 4;
            out.resize(n);
            memcpy(out.data(), d.data() + pos + 8, n * 4);
            break;
        }
        pos += 8 + len + (len & 1);
    }
    return out;
}

int check(const std::string &dir, double seconds)
{
    // The chunks in order; the last is only partly new, so take what the run made.
    std::vector<float> x, m;
    for (int i = 0;; i++) {
        char name[64];
        snprintf(name, sizeof name, "/chunk%05d", i);
        std::vector<float> a = read_wav(dir + name + ".wav");
        std::vector<float> b = read_wav(dir + name + ".marks.wav");
        if (a.empty())
            break;
        x.insert(x.end(), a.begin(), a.end());
        m.insert(m.end(), b.begin(), b.end());
        std::remove((dir + name + ".wav").c_str());
        std::remove((dir + name + ".marks.wav").c_str());
    }
    size_t want = (size_t)ceil(seconds * kRate / kBlock) * kBlock;
    int fails = 0;
    if (x.size() < want || m.size() < want) {
        printf("FAIL: recorded %zu samples, wanted %zu\n", x.size(), want);
        return 1;
    }
    x.resize(want);
    m.resize(want);

    // Not finite, and the blocks where playback restarts or ends (a jump to
    // silence there is how the object works: it stops at once).
    long nonfinite = 0, restarts = 0;
    std::vector<char> near_restart(want / kBlock + 1, 0);
    for (size_t i = 0; i < want; i++) {
        int mk = (int)m[i];
        nonfinite += (mk & 3) != 0;
        if (mk >= kMarkRestart && i % kBlock == 0) {
            restarts++;
            long b = (long)(i / kBlock);
            for (long j = std::max(0L, b - 3); j <= std::min<long>(near_restart.size() - 1, b + 3); j++)
                near_restart[j] = 1;
        }
    }

    std::vector<float>().swap(m);

    // A click is a step that stands out of the steps around it: more than twice
    // every other step within 2048 samples on either side (a few periods of the
    // tone) and above 1e-4. Steps near restarts are left out.
    std::vector<float> d(want, 0.0f);
    double peak = 0;
    for (size_t i = 1; i < want; i++) {
        d[i] = fabsf(x[i] - x[i - 1]);
        peak = std::max(peak, (double)fabsf(x[i]));
    }
    std::vector<float>().swap(x);
    // Maxima over windows of L steps in O(n): prefix and suffix maxima in blocks of L.
    const long L = 2046;
    std::vector<float> pre(want), suf(want);
    for (size_t s0 = 0; s0 < want; s0 += L) {
        size_t e = std::min(want, s0 + L);
        float run = 0;
        for (size_t i = s0; i < e; i++)
            pre[i] = run = std::max(run, d[i]);
        run = 0;
        for (size_t i = e; i-- > s0;)
            suf[i] = run = std::max(run, d[i]);
    }
    auto window_max = [&](long a) {  // max of d[a .. a + L - 1]
        return std::max(suf[a], pre[a + L - 1]);
    };
    long clicks = 0;
    double worst = 0, maxstep = 0;
    for (long i = L + 3; i + 3 + L < (long)want; i++) {
        if (near_restart[i / kBlock])
            continue;
        maxstep = std::max(maxstep, (double)d[i]);
        if (d[i] < 1e-4f)
            continue;
        float around = std::max(window_max(i - 2 - L), window_max(i + 3));
        double ratio = around > 0 ? d[i] / around : 1e9;
        worst = std::max(worst, ratio);
        if (ratio > 2.0) {
            if (clicks < 10)
                printf("click at sample %ld (%.2f s): step %.4g, largest step around %.4g\n", i,
                       i / (double)kRate, d[i], around);
            clicks++;
        }
    }

    // Around each speed or pitch change: the largest step from the change to
    // past the next frame start (a frame lasts at most 2560 samples here)
    // against the largest step in the half second before and after it.
    std::ifstream cf(dir + "/changes.txt");
    long cms, changes = 0, skipped = 0, change_clicks = 0;
    double change_worst = 0;
    const long span = 2560 + 2 * kBlock, ref = kRate / 2;
    auto range_max = [&](long a, long b, bool &restart) {
        float mx = 0;
        for (long i = std::max(1L, a); i < std::min<long>(b, want); i++) {
            restart |= near_restart[i / kBlock] != 0;
            mx = std::max(mx, d[i]);
        }
        return mx;
    };
    while (cf >> cms) {
        long at = (long)(cms * (kRate / 1000.0)) / kBlock * kBlock;
        if (at - ref < 0 || at + span + ref > (long)want)
            continue;
        bool restart = false;
        float inside = range_max(at, at + span, restart);
        float before = range_max(at - ref, at, restart);
        float after = range_max(at + span, at + span + ref, restart);
        if (restart) {
            skipped++;
            continue;
        }
        changes++;
        double ratio = inside / std::max(1e-9f, std::max(before, after));
        change_worst = std::max(change_worst, ratio);
        if (ratio > 1.5) {
            if (change_clicks < 10)
                printf("click after the change at %.3f s: step %.4g, around %.4g\n", cms / 1000.0,
                       inside, std::max(before, after));
            change_clicks++;
        }
    }

    printf("audio: %.1f s, %zu samples, peak %.4f, largest step %.4f\n", want / (double)kRate,
           want, peak, maxstep);
    printf("restarts marked: %ld (bangs, reopens, ends of file)\n", restarts);
    printf("nonfinite samples: %ld\n", nonfinite);
    printf("clicks: %ld; largest step against the steps around it: %.2f (a click is > 2)\n", clicks,
           worst);
    printf("speed and pitch changes checked: %ld (%ld next to a restart left out); largest step "
           "after one against the half seconds around it: %.2f (a click is > 1.5)\n",
           changes, skipped, change_worst);
    clicks += change_clicks;
    if (nonfinite) {
        printf("FAIL: NaN or inf on the outlet\n");
        fails++;
    }
    if (clicks) {
        printf("FAIL: clicks\n");
        fails++;
    }

    // Memory: resident set sampled while Pd ran, in kB, one line per sample.
    std::ifstream rf(dir + "/rss.txt");
    std::vector<long> rss;
    long v;
    while (rf >> v)
        rss.push_back(v);
    if (rss.size() < 4) {
        printf("memory: too few samples (%zu) to judge\n", rss.size());
    } else {
        // After the first tenth (start-up), the resident set must not grow.
        size_t from = rss.size() / 10;
        long base = *std::max_element(rss.begin(), rss.begin() + from + 1);
        long top = *std::max_element(rss.begin() + from, rss.end());
        long last = rss.back();
        printf("memory: %zu samples; resident %ld kB after start-up, %ld kB at most later, %ld kB at "
               "the end\n",
               rss.size(), base, top, last);
        if (top - base > 1024) {
            printf("FAIL: memory grew by %ld kB\n", top - base);
            fails++;
        }
    }
    return fails ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 5 && strcmp(argv[1], "plan") == 0)
        return plan(argv[2], atof(argv[3]), (unsigned)atoi(argv[4]));
    if (argc >= 4 && strcmp(argv[1], "check") == 0)
        return check(argv[2], atof(argv[3]));
    fprintf(stderr, "usage: soak_tool plan DIR SECONDS SEED | check DIR SECONDS\n");
    return 2;
}
