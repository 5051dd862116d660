// Runs kestrin~ in the real Pd host: a generated patch sends messages before
// exact DSP blocks, records the signal outlet and prints end-of-file bangs.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct event {
    int block;          // handled before this DSP block (0 is the first)
    int inlet;          // kestrin~ inlet: 0 messages, 1 speed, 2 pitch
    std::string text;   // message box contents
    std::vector<std::string> via;  // objects between the box and the inlet, e.g. "* 1e30"
};

struct session {
    int samplerate = 44100;
    int record = 4096;          // samples recorded from block 0
    int extra_blocks = 4;       // blocks run after recording before quitting
    std::vector<event> events;
    bool bang_back = false;     // wire the end-of-file outlet back into the left inlet
    std::string eof_reply;      // message box wired from the end-of-file outlet to the left inlet
    std::string holder;         // put kestrin~ in a subpatch of this name: "; pd-NAME clear" deletes it
    std::string patch_name = "run.pd";
    std::string dir;            // where the patch goes; a new temporary folder if empty
    std::string cwd;            // Pd's working directory; dir if empty
    bool eof_dsp_off = false;   // answer the end-of-file bang with "; pd dsp 0", then finish
    std::vector<std::string> pd_flags;  // in front of the defaults, e.g. a wrapper
    std::string wrapper;        // command that runs pd, e.g. "valgrind -q"
    bool realtime = false;      // Pd at wall-clock pace (no -batch), as when it plays
    bool quit_at_end = true;    // "; pd quit" when done; a host of several instances stays up
};

struct result {
    std::string console;        // everything Pd printed
    std::vector<float> samples; // the recorded outlet, 32-bit float
    std::vector<float> nonfinite; // per sample: 1 NaN, 2 inf (tabwrite~ stores both as 0)
    int eof_bangs = 0;
    bool quit = false;          // the patch reached its end
};

result run(const session &s);

// The names in dir, sorted, without those that begin with a dot.
std::vector<std::string> files_in(const std::string &dir);

// What a shell command prints on stdout, whole.
std::string console_of(const std::string &cmd);

// The patch run() makes, written into dir: it records into dir/out.wav (and
// dir/nonfinite.wav) when the block counter reaches last_block(s).
std::string write_patch(const session &s, const std::string &dir);
int last_block(const session &s);
std::vector<float> read_float_wav(const std::string &path);

// Equal bit for bit and in length; *at is the first sample that differs.
bool same_bits(const std::vector<float> &a, const std::vector<float> &b, size_t *at);

// Runs a patch of the test's own, saved as dir/run.pd, from the folder cwd
// (dir if empty), with the built externals on Pd's path; returns everything
// Pd printed.
std::string run_patch(const std::string &dir, const std::string &patch, const std::string &wrapper = "",
                      bool realtime = false, const std::string &cwd = "");

// A fresh temporary folder for a test's files.
std::string temp_dir();
std::string write_text(const std::string &dir, const std::string &name, const std::string &text);

// How many of the console's lines are exactly line.
int count_lines(const std::string &console, const std::string &line);

// The console lines that come from the object or that signal a failure.
std::vector<std::string> problem_lines(const std::string &console);

// Reads that strace's injected delay held, counted in its log.
int delayed_reads(const std::string &strace_log);

}  // namespace e2e
