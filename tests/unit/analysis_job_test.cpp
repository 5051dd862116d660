// The analysis on its own thread: the same file as the plain call, progress
// to 1, and a stop that joins the thread and leaves no file (run under TSan
// by scripts/test.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "analysis/analysis_job.h"

namespace {

namespace fs = std::filesystem;

// Makes a folder with a random name, so that runs side by side don't meet, and removes it with its
// contents at the end of the scope. Pass it by reference: a copy's destructor would remove the
// folder too.
struct temp_folder {
    fs::path path;
    temp_folder()
    {
        std::random_device rd;
        path = fs::temp_directory_path() / ("kestrin-job-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directory(path);
    }
    ~temp_folder() { fs::remove_all(path); }
    std::string file(const char *name) const { return (path / name).string(); }
    // Counts the folder's direct entries, so a leftover file of any name shows up.
    size_t count() const { return (size_t)std::distance(fs::directory_iterator(path), fs::directory_iterator()); }
};

std::string slurp(const std::string &path)
{
    // Binary, so that the files are compared byte for byte, with no newline translation.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<float> noise(size_t n)
{
    // A fixed seed gives the same samples on each call and each run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (float &v : x)
        v = u(rng);
    return x;
}

// Returns a job with its samples copied in and its writer open, but not yet started. The caller
// deletes it, after a join or a cancel.
analysis_job *new_job(const temp_folder &dir, const char *name, const std::vector<float> &sound,
                      int window = 512)
{
    analysis_job *j = new analysis_job;
    EXPECT_TRUE(analysis_job_alloc(*j, (long long)sound.size()));
    std::copy(sound.begin(), sound.end(), j->samples);
    j->samplerate = 44100;
    j->settings.window = window;
    std::string why;
    EXPECT_TRUE(analysis_writer_open(j->writer, dir.file(name).c_str(), window, j->settings.overlap, why)) << why;
    return j;
}

TEST(AnalysisJob, WritesWhatThePlainCallWrites)
{
    temp_folder dir;
    std::vector<float> sound = noise(20000);
    analysis_job *j = new_job(dir, "job.txt", sound);
    ASSERT_TRUE(analysis_job_start(*j));
    while (!analysis_job_finished(*j))
        std::this_thread::yield();
    // The join comes before the result is read, so the thread is done with written and why by
    // then.
    analysis_job_join(*j);
    EXPECT_TRUE(j->written) << j->why;
    EXPECT_EQ(j->progress.load(), 1.0f);
    delete j;

    analysis_writer w;
    std::string why;
    analysis_settings s;
    // Window, overlap and sample rate must match what new_job sets, or the two files would differ
    // for that reason alone.
    s.window = 512;
    ASSERT_TRUE(analysis_writer_open(w, dir.file("plain.txt").c_str(), 512, s.overlap, why));
    analysis_memory m;
    m.samples = sound.data();
    m.length = (long long)sound.size();
    ASSERT_TRUE(analysis_write(w, s, analysis_memory_source(m, 44100), analysis_control(), why)) << why;
    // slurp gives an empty string for a file it can't open, so without this check two missing
    // files would compare equal.
    EXPECT_GT(slurp(dir.file("plain.txt")).size(), 1000u);
    EXPECT_EQ(slurp(dir.file("job.txt")), slurp(dir.file("plain.txt")));
    EXPECT_EQ(dir.count(), 2u);
}

// Stopped mid-way, at once after the start, or never started: the thread is
// joined and the folder is empty.
TEST(AnalysisJob, StopLeavesNoFile)
{
    temp_folder dir;
    // Twenty seconds of sound, long enough for the cancel to arrive before the analysis ends.
    std::vector<float> sound = noise(44100 * 20);
    for (int when : {0, 1, 2}) {
        analysis_job *j = new_job(dir, "out.txt", sound, 2048);
        if (when > 0) {
            ASSERT_TRUE(analysis_job_start(*j));
            // Waits until the thread reports some progress, so that the cancel falls in the middle
            // of the work.
            while (when == 2 && j->progress.load() == 0.0f)
                std::this_thread::yield();
        }
        analysis_job_cancel(*j);
        EXPECT_EQ(j->thread, nullptr);
        EXPECT_FALSE(j->written);
        if (when == 2) {
            // A job that ran to its end would show 1 here, as in the test above.
            EXPECT_LT(j->progress.load(), 1.0f);
        }
        delete j;
        EXPECT_EQ(dir.count(), 0u) << "stopped " << when;
    }
}

}  // namespace
