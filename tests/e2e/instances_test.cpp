// Several Pd instances in one process, as a host that compiles the objects in
// runs them: libpd with PDINSTANCE and PDTHREADS, the classes registered by
// kestrin_setup() (kestrin~ and [kestrin-analyze]), four patches loaded into four instances whose DSP runs on
// four threads at once. Each instance records what pd -batch records for the
// same patch, bit for bit. The worker pool is the process's, as
// KESTRIN_THREADS sets it for the run; files of 511 partials use it by
// default, the smaller ones do not.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "object/kestrin_library.h"
#include "pd_run.h"
#include "random_analysis.h"
#include "z_libpd.h"

namespace {

struct instance_case {
    const char *name;
    int w, v, nframes;  // the file it opens first
    std::vector<e2e::event> events;  // "open B" opens a second file, of 511 partials
};

// Speeds and pitches, a freeze, bangs mid-file, the end of the file reached,
// and opens mid-file that take the pool up on several audio threads at once,
// different in each instance.
const std::vector<instance_case> &cases()
{
    static const std::vector<instance_case> c = {
        {"small", 64, 4, 300,
         {{0, 0, "open A"}, {0, 0, "bang"}, {7, 1, "0.6"}, {30, 2, "1.5"}, {45, 0, "open B"},
          {61, 0, "bang"}, {90, 1, "2.3"}}},
        {"rich", 1024, 8, 60,
         {{0, 0, "open A"}, {0, 0, "bang"}, {9, 1, "0.77"}, {20, 1, "0"}, {30, 1, "1.3"},
          {40, 2, "1.5"}, {57, 0, "bang"}, {120, 2, "-0.75"}}},
        {"reopened", 256, 2, 80,
         {{0, 0, "open A"}, {0, 0, "bang"}, {11, 2, "0.5"}, {45, 0, "open B"}, {46, 0, "bang"},
          {80, 1, "1.7"}}},
        {"rich_fast", 1024, 4, 40,
         {{2, 0, "open A"}, {3, 0, "bang"}, {3, 1, "3.1"}, {45, 0, "open B"}, {50, 0, "bang"},
          {51, 2, "0.9"}, {99, 0, "open A"}, {99, 0, "bang"}}},
    };
    return c;
}

// What each instance printed, by instance.
std::mutex console_lock;
std::map<t_pdinstance *, std::string> consoles;

void print_hook(const char *s)
{
    std::lock_guard<std::mutex> hold(console_lock);
    consoles[libpd_this_instance()] += s;
}

}  // namespace

TEST(Instances, FourAtOnceRenderWhatPdBatchRenders)
{
    std::string files = e2e::temp_dir();
    std::vector<e2e::session> sessions;
    for (size_t i = 0; i < cases().size(); i++) {
        const instance_case &c = cases()[i];
        std::string a = e2e::write_text(files, std::string(c.name) + "-a.txt",
                                        e2e::random_analysis(c.w, c.v, c.nframes, 11 + (unsigned)i));
        std::string b = e2e::write_text(files, std::string(c.name) + "-b.txt",
                                        e2e::random_analysis(1024, 8, 30, 31 + (unsigned)i));
        e2e::session s;
        s.record = 12288;
        s.quit_at_end = false;
        for (e2e::event e : c.events) {
            if (e.text == "open A")
                e.text = "open " + a;
            else if (e.text == "open B")
                e.text = "open " + b;
            s.events.push_back(e);
        }
        sessions.push_back(s);
    }

    // The single-instance host first, under the same KESTRIN_THREADS.
    std::vector<e2e::result> want;
    int eofs = 0;
    for (e2e::session s : sessions) {
        s.quit_at_end = true;
        want.push_back(e2e::run(s));
        ASSERT_TRUE(want.back().quit) << want.back().console;
        ASSERT_EQ(want.back().samples.size(), (size_t)s.record);
        eofs += want.back().eof_bangs;
    }
    ASSERT_GT(eofs, 0) << "no file played to its end";

    libpd_set_printhook(print_hook);
    libpd_init();
    kestrin_setup();
    kestrin_set_offline(1);  // as fast as it goes, compared with pd -batch
    const int n = (int)sessions.size();
    std::vector<t_pdinstance *> pd(n);
    std::vector<std::string> dirs(n);
    for (int i = 0; i < n; i++) {
        pd[i] = libpd_new_instance();
        ASSERT_NE(pd[i], nullptr) << "libpd without PDINSTANCE";
        libpd_set_instance(pd[i]);
        kestrin_setup();  // a host registering in each instance: the class stays one
        libpd_init_audio(0, 1, 44100);
        dirs[i] = e2e::temp_dir();
        e2e::write_patch(sessions[i], dirs[i]);
        ASSERT_NE(libpd_openfile(sessions[i].patch_name.c_str(), dirs[i].c_str()), nullptr);
        // Both classes are there in every instance: Pd says "couldn't create" otherwise.
        FILE *f = fopen((dirs[i] + "/analyzer.pd").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("#N canvas 0 0 300 200 12;\n#X obj 10 10 kestrin-analyze;\n", f);
        fclose(f);
        ASSERT_NE(libpd_openfile("analyzer.pd", dirs[i].c_str()), nullptr);
    }

    // Every instance's DSP on its own thread, started together.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i] {
            libpd_set_instance(pd[i]);
            ready.fetch_add(1);
            while (ready.load() < n) {
            }
            float in[64] = {0}, out[64];
            for (int b = 0; b < e2e::last_block(sessions[i]) + 4; b++)
                libpd_process_float(1, in, out);
        });
    for (std::thread &t : threads)
        t.join();

    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(cases()[i].name);
        std::vector<float> got = e2e::read_float_wav(dirs[i] + "/out.wav");
        size_t at;
        EXPECT_TRUE(e2e::same_bits(want[i].samples, got, &at))
            << "sample " << at << " of " << got.size() << " differs";
        std::string console = consoles[pd[i]];
        EXPECT_EQ(e2e::count_lines(console, "eof: bang"), want[i].eof_bangs) << console;
        EXPECT_TRUE(e2e::problem_lines(console).empty()) << console;
        libpd_free_instance(pd[i]);
    }
}
