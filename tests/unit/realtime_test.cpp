// The signal routine runs in the host's audio thread: it must not allocate or
// free, not at frame starts, not at the end of the file. Every allocation call
// on its thread is counted while the routine runs. Reopening is checked too:
// it must not leave holes in the host's heap.
#include <malloc.h>
#include <math.h>
#include <stddef.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "synth/kernel_select.h"

namespace {
// Nonzero while the calls are counted, on the thread that runs the routine:
// the worker pool's threads, started at an open, may still be setting up.
thread_local int counting;
int alloc_calls;   // allocation and release calls seen while counting

// Allocations and releases of at least min_big bytes while counting. The
// read-ahead's buffers (256 KiB and more) are not the arrays: they go on each
// open, before the new ones come.
size_t min_big = 8192;
const size_t kReadAheadBuffers = 256 * 1024;
int big_allocs, big_frees;
void note_alloc(const volatile void *p, size_t n)
{
    if (!counting)
        return;
    alloc_calls++;
    if (n >= min_big && n < kReadAheadBuffers)
        big_allocs++;
    (void)p;
}

void note_free(const volatile void *p, size_t n)
{
    if (!counting || !p)
        return;
    alloc_calls++;
    if (n >= min_big && n < kReadAheadBuffers)
        big_frees++;
}
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRIN_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KESTRIN_ASAN 1
#endif

#ifdef KESTRIN_ASAN
// ASan owns malloc; it reports every allocation and release through these hooks.
#include <sanitizer/allocator_interface.h>

static void on_malloc(const volatile void *p, size_t n) { note_alloc(p, n); }
static void on_free(const volatile void *p)
{
    note_free(p, p ? __sanitizer_get_allocated_size((const void *)p) : 0);
}
[[maybe_unused]] static int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#else
// Interpose the C allocator for the whole test binary, forwarding to glibc.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n)
{
    void *p = __libc_malloc(n);
    note_alloc(p, n);
    return p;
}
void *calloc(size_t n, size_t size)
{
    void *p = __libc_calloc(n, size);
    note_alloc(p, n * size);
    return p;
}
void *realloc(void *p, size_t n)
{
    note_free(p, p ? malloc_usable_size(p) : 0);
    void *q = __libc_realloc(p, n);
    note_alloc(q, n);
    return q;
}
void free(void *p)
{
    note_free(p, p ? malloc_usable_size(p) : 0);
    __libc_free(p);
}
void *memalign(size_t align, size_t n)
{
    void *p = __libc_memalign(align, n);
    note_alloc(p, n);
    return p;
}
void *aligned_alloc(size_t align, size_t n)
{
    void *p = __libc_memalign(align, n);
    note_alloc(p, n);
    return p;
}
int posix_memalign(void **out, size_t align, size_t n)
{
    void *p = __libc_memalign(align, n);
    note_alloc(p, n);
    if (!p)
        return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
#endif

struct realtime_case {
    const char *name;
    std::string file;
    int block;
    std::vector<std::pair<int, float>> speeds;  // sample at which a speed is sent
    int samples;
};

std::string frames(int window, int overlap, int nframes, const char *amp = "0.25",
                   const char *freq = "440")
{
    int n = window / 2 - 1;
    std::string t = std::to_string(window) + " " + std::to_string(overlap) + "\n";
    for (int f = 0; f < nframes; f++) {
        for (int k = 0; k < n; k++)
            t += (k % 7 == 0 ? amp : "0.001"), t += ' ';
        for (int k = 0; k < n; k++)
            t += (k == 0 ? freq : std::to_string(100 + 37 * k)), t += ' ';
        t += '\n';
    }
    return t;
}

class RealtimeTest : public KestrinTest, public ::testing::WithParamInterface<realtime_case> {
protected:
    // Renders like the host, counting allocation calls inside the routine only.
    int render_counted(const realtime_case &c)
    {
        std::vector<t_sample> in(c.block), out(c.block);
        t_signal sigs[2] = {};
        sigs[0].s_n = sigs[1].s_n = c.block;
        sigs[0].s_vec = in.data();
        sigs[1].s_vec = out.data();
        t_signal *sp[2] = {&sigs[0], &sigs[1]};
        kestrin_dsp(x, sp);
        std::vector<t_int> w = stub::last_dsp().w;
        size_t next_speed = 0;
        int calls = 0;
        for (int done = 0; done < c.samples; done += c.block) {
            while (next_speed < c.speeds.size() && c.speeds[next_speed].first <= done)
                kestrin_ft2(x, c.speeds[next_speed++].second);
            alloc_calls = 0;
            counting = 1;
            stub::last_dsp().fn(w.data());
            counting = 0;
            calls += alloc_calls;
            stub::run_clocks();
        }
        return calls;
    }
};

void PrintTo(const realtime_case &c, std::ostream *os) { *os << c.name; }

const kestrin_kernel_id kKernels[] = {KESTRIN_KERNEL_PLAIN, KESTRIN_KERNEL_SSE2,
                                      KESTRIN_KERNEL_AVX2, KESTRIN_KERNEL_AVX512,
                                      KESTRIN_KERNEL_PORTABLE, KESTRIN_KERNEL_NEON};

TEST_P(RealtimeTest, RoutineNeitherAllocatesNorFrees)
{
    const realtime_case &c = GetParam();
    kestrin_kernel_id was = kestrin_kernel_current();
    for (kestrin_kernel_id k : kKernels) {
        if (!kestrin_kernel_force(k))
            continue;
        SCOPED_TRACE(kestrin_kernel_name(k));
        stub::reset();
        open_text(c.file);
        ASSERT_TRUE(stub::posts().empty());
        bang();
        EXPECT_EQ(render_counted(c), 0);
        // The end of the file was reached inside the counted calls.
        EXPECT_EQ(x->x_playing, 0.0f);
        EXPECT_EQ(stub::bangs(x->x_done), 1);
    }
    kestrin_kernel_force(was);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RealtimeTest,
    ::testing::Values(
        realtime_case{"Window1024", frames(1024, 4, 3), 64, {}, 1024},
        realtime_case{"OneSampleHops", frames(8, 8, 40), 1, {}, 64},
        realtime_case{"OddBlock", frames(64, 3, 20), 37, {}, 1024},
        realtime_case{"FreezeThenInvalidSpeeds", frames(32, 2, 6), 16,
                      {{0, 0.0f}, {64, -1.0f}, {128, NAN}, {192, 1e30f}, {256, 2.0f}}, 1024},
        realtime_case{"GarbageMidFrame", frames(16, 2, 3) + "0.5 0.5 x\n", 64, {}, 256},
        realtime_case{"TruncatedLastFrame", frames(16, 2, 3) + "0.5 0.5 0.5", 64, {}, 256},
        realtime_case{"NonFiniteValues", "8 4\n inf nan 1 440 -inf 1e39\n nan 0 0 inf 0 0\n",
                      64, {}, 64},
        // Numbers longer than any buffer, and beyond a double's range.
        realtime_case{"LongNumbers",
                      "8 4\n0." + std::string(3000, '0') + "1 0 0 440 0 0\n0 0 0 " +
                          std::string(3000, '7') + "e-2990 0x1." + std::string(2000, 'f') +
                          "p1 0\n",
                      64, {}, 64},
        realtime_case{"OutOfRange", "8 4\n1e400 -1e-400 0x1p-1075 1e-320 1e99999999999 4e-324\n",
                      64, {}, 64}),
    [](const ::testing::TestParamInfo<realtime_case> &i) { return std::string(i.param.name); });

// A bang that restarts and an "open" that stops playback both happen outside
// the routine; the routine that follows them still allocates nothing.
TEST_F(KestrinTest, RoutineAllocatesNothingAfterReopenAndRestart)
{
    realtime_case c{"", frames(64, 2, 4), 64, {}, 256};
    std::string a = write_file("a.txt", c.file), b = write_file("b.txt", frames(128, 4, 2));
    open(a);
    bang();
    render(64);
    open(b);
    bang();
    render(32);
    bang();
    std::vector<t_sample> in(64), out(64);
    t_signal sigs[2] = {};
    sigs[0].s_n = sigs[1].s_n = 64;
    sigs[0].s_vec = in.data();
    sigs[1].s_vec = out.data();
    t_signal *sp[2] = {&sigs[0], &sigs[1]};
    kestrin_dsp(x, sp);
    std::vector<t_int> w = stub::last_dsp().w;
    int calls = 0;
    for (int i = 0; i < 8; i++) {
        alloc_calls = 0;
        counting = 1;
        stub::last_dsp().fn(w.data());
        counting = 0;
        calls += alloc_calls;
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(x->x_playing, 0.0f);
}

// The zero above means something only if the counter sees the allocator.
TEST(RealtimeCounter, SeesMallocAndFree)
{
    alloc_calls = 0;
    counting = 1;
    void *volatile p = malloc(24);
    free(p);
    counting = 0;
    EXPECT_EQ(alloc_calls, 2);
}

// Reopening files for hours must not grow the host's heap. A file of the same
// size keeps its arrays; another size takes new ones straight from the system
// and gives the old ones back there. Made from the heap, with the new before
// the old were freed, they left a hole on each reopen that Pd's own small
// blocks split, and a soak run's Pd grew by about 11 kB at every reopen.
TEST_F(KestrinTest, ReopeningKeepsOrFreesTheArraysFirst)
{
    std::string a = write_file("a.txt", frames(1024, 4, 2)), b = write_file("b.txt", frames(1024, 4, 3)),
                c = write_file("c.txt", frames(2048, 4, 2));
    const size_t bank_1024 = 6 * 512 * sizeof(float);
    open(a);
    bang();
    float *arrays = x->x_prevamp;
    big_allocs = 0;
    big_frees = 0;
    counting = 1;
    open(b);
    counting = 0;
    EXPECT_EQ(x->x_prevamp, arrays);
    EXPECT_EQ(big_allocs, 0) << "a file of the same size made new arrays";

    counting = 1;
    big_allocs = big_frees = 0;
    min_big = bank_1024;
    open(c);
    counting = 0;
    // The object's arrays, the workers' copies of them and the frame
    // parser's block all come from the system, not from the heap.
    EXPECT_NE(x->x_prevamp, nullptr);
    EXPECT_EQ(big_frees, 0);
    EXPECT_EQ(big_allocs, 0);
    bang();
    render(2048);
    EXPECT_EQ(stub::bangs(x->x_done), 1);
}
