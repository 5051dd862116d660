// [kestrin-analyze]'s handlers against the host stand-in: settings and their
// refusals, the copy in pieces from the clock, an array that changes while
// it is copied, and a write seen through to its path.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "host_stub.h"
#include "object/kestrin_analyze.h"

namespace {

namespace fs = std::filesystem;

t_kestrin_analyze *make(const std::vector<t_atom> &args = {})
{
    static bool registered = false;
    if (!registered)
        kestrin_analyze_setup();
    registered = true;
    std::vector<t_atom> a = args;
    return (t_kestrin_analyze *)kestrin_analyze_new(gensym("kestrin-analyze"), (int)a.size(), a.data());
}

void destroy(t_kestrin_analyze *x) { pd_free(&x->x_obj.ob_pd); }

void write(t_kestrin_analyze *x, const std::string &file, const char *array)
{
    std::vector<t_atom> a = {stub::sym(file.c_str()), stub::sym(array)};
    kestrin_analyze_write(x, gensym("write"), 2, a.data());
}

std::string temp_name()
{
    std::random_device rd;
    return (fs::temp_directory_path() / ("kestrin-analyze-" + std::to_string(rd()) + ".txt")).string();
}

// Partial files beside path, if any were left.
int leftovers(const std::string &path)
{
    int n = 0;
    fs::path p(path);
    for (auto &e : fs::directory_iterator(p.parent_path()))
        n += e.path().filename().string().rfind(p.filename().string() + ".partial-", 0) == 0;
    return n;
}

// Runs the clocks until the object sends its path or stops setting them.
// Bounded by the clock, not by a count of turns: under wine a short sleep
// may return at once, and an emulator's analysis takes many times longer.
void run_until_done(t_kestrin_analyze *x)
{
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (stub::clocks_pending() > 0 && std::chrono::steady_clock::now() < give_up) {
        stub::run_clocks();
        if (!stub::symbols_out(&x->x_obj, 0).empty())
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

TEST(AnalyzeClass, SettingsAreCheckedAndKept)
{
    stub::reset();
    std::vector<t_atom> args = {stub::num(1000.5f), stub::num(0), stub::num(6)};
    t_kestrin_analyze *x = make(args);
    EXPECT_EQ(stub::posts(), (std::vector<std::string>{
        "kestrin-analyze: window must be a whole number from 4 to 131072, not 1000.5",
        "kestrin-analyze: overlap must be a whole number of at least 1, not 0",
        "kestrin-analyze: floor must be a level in dB at most 0, e.g. -90, or none"}));
    stub::reset();
    kestrin_analyze_window(x, 131073);
    t_atom loud = stub::sym("loud");
    kestrin_analyze_floor(x, gensym("floor"), 1, &loud);
    kestrin_analyze_floor(x, gensym("floor"), 0, nullptr);
    EXPECT_EQ(stub::posts().size(), 3u);
    // What was refused left the defaults: a 2048-sample window.
    stub::reset();
    stub::set_array("short", std::vector<float>(2047, 0.1f));
    write(x, temp_name(), "short");
    ASSERT_EQ(stub::posts().size(), 1u);
    EXPECT_NE(stub::posts()[0].find("shorter than one window of 2048: window 2047 or less fits"),
              std::string::npos) << stub::posts()[0];
    destroy(x);
}

TEST(AnalyzeClass, ArrayChangedWhileCopiedIsRefused)
{
    stub::reset();
    t_kestrin_analyze *x = make();
    std::string path = temp_name();
    stub::set_array("snd", std::vector<float>(600000, 0.1f));  // three pieces
    write(x, path, "snd");
    EXPECT_TRUE(stub::posts().empty());
    EXPECT_EQ(stub::clocks_pending(), 1);
    stub::set_array("snd", std::vector<float>(500000, 0.1f));
    stub::run_clocks();
    EXPECT_EQ(stub::posts(), std::vector<std::string>{
        "kestrin-analyze: snd: changed size while it was being read"});
    EXPECT_EQ(leftovers(path), 0);
    EXPECT_FALSE(fs::exists(path));
    // Gone altogether, the same way.
    stub::reset();
    write(x, path, "snd");
    stub::remove_array("snd");
    stub::run_clocks();
    EXPECT_EQ(stub::posts(), std::vector<std::string>{"kestrin-analyze: snd: no such array"});
    EXPECT_EQ(leftovers(path), 0);
    destroy(x);
}

TEST(AnalyzeClass, WriteSendsProgressThenThePath)
{
    stub::reset();
    t_kestrin_analyze *x = make();
    std::string path = temp_name();
    std::vector<float> sound(300000);
    for (size_t i = 0; i < sound.size(); i++)
        sound[i] = (float)(0.3 * sin(0.05 * (double)i));
    stub::set_array("snd", sound);
    write(x, path, "snd");
    // The copy's first piece at once, the rest from the clock.
    EXPECT_TRUE(stub::floats_out(&x->x_obj, 1).empty());
    run_until_done(x);
    const std::vector<float> &p = stub::floats_out(&x->x_obj, 1);
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p.front(), 0.0f);
    EXPECT_EQ(p.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    EXPECT_EQ(stub::symbols_out(&x->x_obj, 0), std::vector<std::string>{path});
    EXPECT_TRUE(stub::posts().empty());
    EXPECT_GT(fs::file_size(path), 1000u);
    EXPECT_EQ(leftovers(path), 0);
    EXPECT_EQ(stub::clocks_pending(), 0);
    fs::remove(path);
    destroy(x);
}

}  // namespace
