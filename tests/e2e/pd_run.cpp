/*
 * Turns a session into the text of a Pd patch, runs Pd on it through a shell and collects what it
 * leaves behind. write_patch lays out the objects, with a block counter that drives a sel: each
 * matched number releases that block's events, and the number from last_block writes the
 * recordings and ends the run. The run then passes its results back in two ways, as WAV files that
 * read_float_wav parses and as console text that is searched line by line. Folders from temp_dir
 * stay on a shared list until the program exits.
 */
#include "pd_run.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace e2e {

namespace {

// Pd numbers the objects of a canvas in file order and connect lines refer to those numbers, so
// count must grow by one for each object and not for connections. Both ends of a connection must
// be added before connect is called, as Pd wires them while it reads the file.
struct patch {
    std::vector<std::string> lines;
    int count = 0;
    int obj(const std::string &text) { return add("obj", text); }
    int msg(const std::string &text) { return add("msg", text); }
    int add(const std::string &kind, const std::string &text)
    {
        lines.push_back("#X " + kind + " 10 " + std::to_string(10 + 20 * count) + " " + text + ";");
        return count++;
    }
    // kestrin~ alone in a subpatch, with its three inlets and two outlets.
    int holder(const std::string &name)
    {
        // The numbers inside are the subpatch's own: 0 to 2 the inlets, 3 kestrin~, 4 and 5 the
        // outlets. Pd orders inlets and outlets by their x position, so the 10, 100, 200 spacing
        // makes the subpatch take the same connections as a bare kestrin~.
        lines.push_back("#N canvas 0 0 400 300 " + name + " 0;");
        for (const char *o : {"10 10 inlet", "100 10 inlet", "200 10 inlet", "10 100 kestrin~",
                              "10 200 outlet~", "100 200 outlet"})
            lines.push_back(std::string("#X obj ") + o + ";");
        for (const char *c : {"0 0 3 0", "1 0 3 1", "2 0 3 2", "3 0 4 0", "3 1 5 0"})
            lines.push_back(std::string("#X connect ") + c + ";");
        // To the parent canvas the whole subpatch is one object, hence a single step of count.
        lines.push_back("#X restore 10 " + std::to_string(10 + 20 * count) + " pd " + name + ";");
        return count++;
    }
    void connect(int a, int outlet, int b, int inlet)
    {
        lines.push_back("#X connect " + std::to_string(a) + " " + std::to_string(outlet) + " " +
                        std::to_string(b) + " " + std::to_string(inlet) + ";");
    }
    std::string text() const
    {
        std::string t = "#N canvas 0 0 800 600 12;\n";
        for (const auto &l : lines)
            t += l + "\n";
        return t;
    }
};

// Pd escapes these in message boxes.
std::string escape(const std::string &s)
{
    // The spaces make a separator an atom of its own: "a;b" becomes "a \; b".
    std::string out;
    for (char c : s) {
        if (c == ';' || c == ',')
            out += std::string(" \\") + c + " ";
        else if (c == '$')
            out += "\\$";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::vector<float> read_float_wav(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    // A file that is absent or too short for the 12-byte RIFF header gives an empty vector, not an
    // error.
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0)
        return out;
    size_t pos = 12;
    while (pos + 8 <= data.size()) {
        uint32_t len;
        memcpy(&len, data.data() + pos + 4, 4);
        if (data.compare(pos, 4, "data") == 0) {
            // The length in the header is capped at the bytes really there, and a partial sample
            // is dropped: a length of 4096 with 1002 bytes left gives 250 samples.
            size_t n = std::min<size_t>(len, data.size() - pos - 8) / 4;
            out.resize(n);
            memcpy(out.data(), data.data() + pos + 8, n * 4);
            return out;
        }
        // RIFF pads chunks to an even size: one of 5 bytes takes 8 + 5 + 1 = 14.
        pos += 8 + len + (len & 1);
    }
    return out;
}

// Removed when the test program ends, unless KESTRIN_KEEP_TMP is set to look at them.
static std::vector<std::string> &temp_dirs()
{
    static std::vector<std::string> dirs;
    return dirs;
}

static void remove_temp_dirs()
{
    if (getenv("KESTRIN_KEEP_TMP"))
        return;
    for (const std::string &d : temp_dirs())
        if (system(("rm -rf '" + d + "'").c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", d.c_str());
}

std::string temp_dir()
{
    char tmpl[] = "/tmp/kestrin-e2e-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // The call to temp_dirs() builds the list before atexit registers the handler. Exit undoes
    // these in reverse order, so the handler still finds the list alive.
    if (temp_dirs().empty())
        atexit(remove_temp_dirs);
    temp_dirs().push_back(dir);
    return dir;
}

std::string write_text(const std::string &dir, const std::string &name, const std::string &text)
{
    std::string path = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on file before a
    // caller starts Pd.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Only stdout is captured, so callers that want stderr too add 2>&1. The exit status is dropped.
std::string console_of(const std::string &cmd)
{
    std::string console;
    FILE *pipe = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, pipe)) > 0)
        console.append(buf, got);
    pclose(pipe);
    return console;
}

std::string run_patch(const std::string &dir, const std::string &patch, const std::string &wrapper,
                      bool realtime, const std::string &cwd)
{
    std::string path = write_text(dir, "run.pd", patch);
    // The wrapper stands after timeout, so the 300 seconds cover it as well as Pd.
    return console_of("cd '" + (cwd.empty() ? dir : cwd) + "' && timeout 300 " + wrapper + " " PD_BINARY " -nogui -noaudio" +
                      (realtime ? "" : " -batch") + " -stderr -noprefs -path '" KESTRIN_EXTERNAL_DIR
                      "' -open '" + path + "' 2>&1");
}

int last_block(const session &s)
{
    // Rounded up to whole blocks of 64: 1536 samples take 24, and 100 take 2.
    int blocks = (s.record + 63) / 64;
    // Going one past the latest event keeps its block apart from the final one, where write_patch
    // connects the finish and no events.
    for (const event &e : s.events)
        blocks = std::max(blocks, e.block + 1);
    return blocks + s.extra_blocks;
}

std::string write_patch(const session &s, const std::string &dir)
{
    std::string wav = dir + "/out.wav";
    int last = last_block(s);

    patch p;
    int load = p.obj("loadbang");
    // Fires right to left on loading: DSP goes on, both recorders start, then 0 reaches sel, so
    // the events of block 0 are sent before a block has run.
    int start = p.obj("t b b b");
    int dsp = p.msg("\\; pd dsp 1");
    int k = s.holder.empty() ? p.obj("kestrin~") : p.holder(s.holder);
    int table = p.obj("table rec " + std::to_string(s.record));
    (void)table;
    int rec = p.obj("tabwrite~ rec");
    // tabwrite~ stores NaN and inf as 0: a second table marks where they came out.
    p.obj("table nonfinite " + std::to_string(s.record));
    // x - x is 0 for every finite x, NaN for an infinity or a NaN: 2 - 1 for a
    // NaN, 2 for an infinity, and the largest floats are not taken for either.
    int flag = p.obj("expr~ 2 * (\\$v1 - \\$v1 != 0) - (\\$v1 != \\$v1)");
    int flagrec = p.obj("tabwrite~ nonfinite");
    int tick = p.obj("bang~");
    // bang~ fires after each block, so the first count is 1 and comes between blocks 0 and 1. The
    // sum goes to the cold right inlet, where it waits for the next bang.
    int counter = p.obj("f 1");
    int plus = p.obj("+ 1");
    // Prints "eof: bang", the exact line that run() counts.
    int eof = p.obj("print eof");
    int zero = p.msg("0");
    std::ostringstream sel;
    sel << "sel";
    std::vector<int> blocks_used;
    // Each block is listed once, so that its events share one trigger, which sets their order.
    // Events at 0, 0, 3 and 6 with a last block of 28 give "sel 0 3 6 28".
    for (const event &e : s.events)
        if (std::find(blocks_used.begin(), blocks_used.end(), e.block) == blocks_used.end())
            blocks_used.push_back(e.block);
    blocks_used.push_back(last);
    for (int b : blocks_used)
        sel << ' ' << b;
    int select = p.obj(sel.str());

    p.connect(load, 0, start, 0);
    p.connect(start, 2, dsp, 0);
    p.connect(start, 1, rec, 0);
    p.connect(start, 0, zero, 0);
    p.connect(zero, 0, select, 0);
    p.connect(k, 0, rec, 0);
    // Started by the same bang as the first recorder, so index i means the same sample in both
    // tables.
    p.connect(start, 1, flagrec, 0);
    p.connect(k, 0, flag, 0);
    p.connect(flag, 0, flagrec, 0);
    p.connect(k, 1, eof, 0);
    if (s.bang_back)
        p.connect(k, 1, k, 0);
    if (!s.eof_reply.empty()) {
        int reply = p.msg(escape(s.eof_reply));
        p.connect(k, 1, reply, 0);
        p.connect(reply, 0, k, 0);
    }
    // The right outlet goes first: soundfiler writes both files before the left one lets Pd quit.
    int finish = p.obj("t b b");
    // The block counter stays wired to finish as well, so a file that has not ended by the last
    // block still ends the run.
    if (s.eof_dsp_off) {
        // With DSP off no block counter runs, so a delay finishes the run.
        int t = p.obj("t b b");
        int off = p.msg("\\; pd dsp 0");
        int del = p.obj("del 10");
        p.connect(k, 1, t, 0);
        p.connect(t, 1, off, 0);
        p.connect(t, 0, del, 0);
        p.connect(del, 0, finish, 0);
    }
    // Four bytes a sample gives the 32-bit floats that read_float_wav expects. The path is plain
    // message text, so a folder name with a space would split into two atoms.
    int write = p.msg("write -bytes 4 " + wav + " rec");
    int sf = p.obj("soundfiler");
    int quit = p.msg(s.quit_at_end ? "\\; pd quit" : "finished");
    p.connect(finish, 1, write, 0);
    p.connect(write, 0, sf, 0);
    int writeflags = p.msg("write -bytes 4 " + dir + "/nonfinite.wav nonfinite");
    p.connect(finish, 1, writeflags, 0);
    p.connect(writeflags, 0, sf, 0);
    p.connect(finish, 0, quit, 0);
    p.connect(tick, 0, counter, 0);
    p.connect(counter, 0, plus, 0);
    p.connect(plus, 0, counter, 1);
    p.connect(counter, 0, select, 0);

    // Events of one block go out in the order given.
    for (size_t i = 0; i < blocks_used.size(); i++) {
        // The position i in the list is also the number of the sel outlet for that block.
        int b = blocks_used[i];
        std::vector<const event *> these;
        for (const event &e : s.events)
            if (e.block == b)
                these.push_back(&e);
        if (b == last) {
            p.connect(select, (int)i, finish, 0);
            continue;
        }
        std::string t = "t";
        for (size_t j = 0; j < these.size(); j++)
            t += " b";
        int trig = p.obj(t);
        p.connect(select, (int)i, trig, 0);
        for (size_t j = 0; j < these.size(); j++) {
            int m = p.msg(escape(these[j]->text));
            // A trigger fires right to left: the last outlet carries the first event.
            p.connect(trig, (int)(these.size() - 1 - j), m, 0);
            // Each object in via is chained after the one before, and m ends as the last of them;
            // with none, the message box feeds kestrin~ directly.
            for (const std::string &o : these[j]->via) {
                int v = p.obj(o);
                p.connect(m, 0, v, 0);
                m = v;
            }
            p.connect(m, 0, k, these[j]->inlet);
        }
    }

    return write_text(dir, s.patch_name, p.text());
}

result run(const session &s)
{
    std::string dir = s.dir.empty() ? temp_dir() : s.dir;
    std::string wav = dir + "/out.wav";
    std::string patch_path = write_patch(s, dir);
    std::string cmd = "cd '" + (s.cwd.empty() ? dir : s.cwd) + "' && timeout 300 " + s.wrapper +
                      " " PD_BINARY;
    for (const auto &f : s.pd_flags)
        cmd += " " + f;
    cmd += std::string(" -nogui -noaudio") + (s.realtime ? "" : " -batch") + " -stderr -noprefs -r " +
           std::to_string(s.samplerate) +
           " -path '" KESTRIN_EXTERNAL_DIR "' -open '" + patch_path + "' 2>&1";

    result r;
    r.console = console_of(cmd);
    r.samples = read_float_wav(wav);
    r.nonfinite = read_float_wav(dir + "/nonfinite.wav");
    // Judged by the samples read from out.wav, as console_of passes on no exit status.
    r.quit = !r.samples.empty();
    std::istringstream lines(r.console);
    std::string line;
    while (std::getline(lines, line))
        if (line == "eof: bang")
            r.eof_bangs++;
    return r;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b, size_t *at)
{
    // Comparing bytes tells 0 from -0 and lets identical NaNs match. If one vector is a prefix of
    // the other, *at ends at the shorter length: sizes 3 and 5 give 3.
    for (*at = 0; *at < a.size() && *at < b.size(); (*at)++)
        if (memcmp(&a[*at], &b[*at], sizeof(float)) != 0)
            return false;
    return a.size() == b.size();
}

int count_lines(const std::string &console, const std::string &line)
{
    std::istringstream in(console);
    std::string l;
    int n = 0;
    while (std::getline(in, l))
        n += l == line;
    return n;
}

int delayed_reads(const std::string &strace_log)
{
    std::ifstream log(strace_log);
    std::string line;
    int delayed = 0;
    // A log that cannot be opened yields no lines and so a count of 0.
    while (std::getline(log, line))
        delayed += line.find("DELAYED") != std::string::npos;
    return delayed;
}

std::vector<std::string> problem_lines(const std::string &console)
{
    std::vector<std::string> out;
    std::istringstream lines(console);
    std::string line;
    // The search is for case-sensitive substrings, so "failed" matches "fail", and a harmless line
    // that names kestrin~ is returned too.
    while (std::getline(lines, line))
        if (line.find("kestrin~") != std::string::npos || line.find("error") != std::string::npos ||
            line.find("couldn't") != std::string::npos || line.find("fail") != std::string::npos)
            out.push_back(line);
    return out;
}

// The names in a folder, sorted, leaving out those that begin with a dot.
std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    // readdir promises no order, so without the sort two listings of the same folder could differ.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace e2e
