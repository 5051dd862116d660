// libFuzzer target: the object driven through a sequence decoded from the
// input, on the stand-in host. Two files come from the input; the rest is a
// list of steps: open (good, bad, missing, a folder, no name, a number), bang,
// speed and pitch values (0, negative, NaN, inf, huge, or raw bits), blocks of
// several sizes, replies to the end-of-file bang, and deleting the object while
// it plays. The whole sequence runs with the plain routine and again with a
// vector kernel: the samples must match bit for bit, and no NaN or inf may
// ever come out, whatever the files hold.
#include <fuzzer/FuzzedDataProvider.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file/read_ahead.h"
#include "host_stub.h"
#include "synth/kernel_select.h"

namespace {

std::string dir;

void remove_dir()
{
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
}

void write_file(const std::string &name, const std::string &text)
{
    FILE *f = fopen((dir + "/" + name).c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

float value(FuzzedDataProvider &in)
{
    static const float special[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f, 3.0f, 0.3f, NAN,
                                    INFINITY, -INFINITY, 1e30f, -1e30f, 1e-30f, 3.4e38f,
                                    1e-45f, 1e9f, 2147483648.0f, 300.0f, 0.001f};
    uint8_t b = in.ConsumeIntegral<uint8_t>();
    if (b < sizeof special / sizeof special[0])
        return special[b];
    uint32_t bits = in.ConsumeIntegral<uint32_t>();
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

struct outcome {
    std::vector<float> samples;
    std::vector<std::string> posts;
    int bangs = 0;
};

bool same_sample(float a, float b)
{
    return memcmp(&a, &b, 4) == 0;
}

enum reply { REPLY_NONE, REPLY_BANG, REPLY_OPEN_A, REPLY_OPEN_B };

outcome run(const std::vector<uint8_t> &steps)
{
    outcome o;
    stub::reset();
    t_kestrin *x = stub::create();
    int reply = REPLY_NONE;
    long work = 0;  // partial-samples rendered, to keep one input quick
    auto open = [&](const std::string &name) {
        stub::send(x, "open", {stub::sym((dir + "/" + name).c_str())});
    };
    auto answer = [&]() {
        int before = stub::bangs(x->x_done);
        stub::run_clocks();
        if (stub::bangs(x->x_done) == before)
            return;
        o.bangs += stub::bangs(x->x_done) - before;
        if (reply == REPLY_BANG)
            stub::send(x, "bang");
        else if (reply == REPLY_OPEN_A)
            open("a.txt");
        else if (reply == REPLY_OPEN_B)
            open("b.txt");
    };

    FuzzedDataProvider in(steps.data(), steps.size());
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegral<uint8_t>() % 12) {
        case 0:
            open("a.txt");
            break;
        case 1:
            open("b.txt");
            break;
        case 2:
            stub::send(x, "bang");
            break;
        case 3:
            stub::send_float_method(x, "ft2", value(in));
            break;
        case 4:
            stub::send_float_method(x, "ft3", value(in));
            break;
        case 5: {
            switch (in.ConsumeIntegral<uint8_t>() % 5) {
            case 0: open("missing.txt"); break;
            case 1: open("d"); break;
            case 2: stub::send(x, "open"); break;
            case 3: stub::send(x, "open", {stub::num(5)}); break;
            default: stub::send(x, "Open", {stub::sym((dir + "/a.txt").c_str())}); break;
            }
            break;
        }
        case 6:
            reply = in.ConsumeIntegral<uint8_t>() % 4;
            break;
        case 7:
            // Deleted while playing, perhaps with its end-of-file bang pending.
            o.posts.insert(o.posts.end(), stub::posts().begin(), stub::posts().end());
            stub::destroy(x);
            stub::reset();
            x = stub::create();
            break;
        default: {
            static const int sizes[] = {1, 2, 3, 8, 37, 64, 128, 256};
            int n = sizes[in.ConsumeIntegral<uint8_t>() % 8];
            work += (long)n * (x->x_npartials + 1);
            if (work > 50000)
                break;
            std::vector<float> inbuf(n, 0.25f), out(n, 12345.0f);
            t_signal sigs[2] = {};
            sigs[0].s_n = sigs[1].s_n = n;
            sigs[0].s_vec = inbuf.data();
            sigs[1].s_vec = out.data();
            t_signal *sp[2] = {&sigs[0], &sigs[1]};
            kestrin_dsp(x, sp);
            std::vector<t_int> w = stub::last_dsp().w;
            bool was_playing = x->x_playing != 0.0f;
            stub::last_dsp().fn(w.data());
            for (float v : out) {
                if (!was_playing && v != 0.0f)
                    abort();  // stopped: silence, not the host's block
                if (!isfinite(v))
                    abort();
            }
            o.samples.insert(o.samples.end(), out.begin(), out.end());
            answer();
            break;
        }
        }
    }
    o.posts.insert(o.posts.end(), stub::posts().begin(), stub::posts().end());
    stub::destroy(x);
    // A freed object's reading thread frees its record a moment later: done
    // before the fuzzer counts this input's leaks.
    for (int i = 0; i < 5000 && read_ahead_live() > 0; i++)
        usleep(1000);
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (dir.empty()) {
        char tmpl[] = "/tmp/kestrin-fuzz-XXXXXX";
        dir = mkdtemp(tmpl);
        mkdir((dir + "/d").c_str(), 0755);
        atexit(remove_dir);
    }
    FuzzedDataProvider in(data, size);
    // Often a playable header, so that the frames get read.
    static const int windows[] = {4, 5, 8, 16, 64, 1024, 2048, 3};
    uint8_t h = in.ConsumeIntegral<uint8_t>();
    std::string header;
    if (h & 1)
        header = std::to_string(windows[(h >> 1) & 7]) + " " + std::to_string((h >> 4) % 9) + "\n";
    std::string a = header + in.ConsumeRandomLengthString(2048);
    std::string b = in.ConsumeRandomLengthString(512);
    static const kestrin_kernel_id kernels[] = {KESTRIN_KERNEL_AVX2, KESTRIN_KERNEL_SSE2,
                                                KESTRIN_KERNEL_PORTABLE, KESTRIN_KERNEL_NEON,
                                                KESTRIN_KERNEL_AVX512};
    int kernel = kernels[in.ConsumeIntegral<uint8_t>() % 5];
    std::vector<uint8_t> steps = in.ConsumeRemainingBytes<uint8_t>();
    write_file("a.txt", a);
    write_file("b.txt", b);

    kestrin_kernel_force(KESTRIN_KERNEL_PLAIN);
    outcome plain = run(steps);
    if (!kestrin_kernel_force((kestrin_kernel_id)kernel))
        return 0;
    outcome fast = run(steps);
    if (plain.posts != fast.posts || plain.bangs != fast.bangs ||
        plain.samples.size() != fast.samples.size())
        abort();
    for (size_t i = 0; i < plain.samples.size(); i++)
        if (!same_sample(plain.samples[i], fast.samples[i])) {
            fprintf(stderr, "sample %zu: plain %a, %s %a\n", i, plain.samples[i],
                    kestrin_kernel_name((kestrin_kernel_id)kernel), fast.samples[i]);
            abort();
        }
    return 0;
}
