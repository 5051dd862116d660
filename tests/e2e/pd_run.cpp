#include "pd_run.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace e2e {

namespace {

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
    std::string out;
    for (char c : s) {
        if (c == ';' || c == ',' || c == '$')
            out += '\\';
        out += c;
    }
    return out;
}

std::vector<float> read_float_wav(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0)
        return out;
    size_t pos = 12;
    while (pos + 8 <= data.size()) {
        uint32_t len;
        memcpy(&len, data.data() + pos + 4, 4);
        if (data.compare(pos, 4, "data") == 0) {
            size_t n = std::min<size_t>(len, data.size() - pos - 8) / 4;
            out.resize(n);
            memcpy(out.data(), data.data() + pos + 8, n * 4);
            return out;
        }
        pos += 8 + len + (len & 1);
    }
    return out;
}

}  // namespace

std::string temp_dir()
{
    char tmpl[] = "/tmp/kestrin-e2e-XXXXXX";
    return mkdtemp(tmpl);
}

std::string write_text(const std::string &dir, const std::string &name, const std::string &text)
{
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

result run(const session &s)
{
    std::string dir = s.dir.empty() ? temp_dir() : s.dir;
    std::string wav = dir + "/out.wav";
    int blocks = (s.record + 63) / 64;
    int last = blocks + s.extra_blocks;

    patch p;
    int load = p.obj("loadbang");
    int start = p.obj("t b b b");
    int dsp = p.msg("\\; pd dsp 1");
    int k = p.obj("kestrin~");
    int table = p.obj("table rec " + std::to_string(s.record));
    (void)table;
    int rec = p.obj("tabwrite~ rec");
    int tick = p.obj("bang~");
    int counter = p.obj("f 1");
    int plus = p.obj("+ 1");
    int eof = p.obj("print eof");
    int zero = p.msg("0");
    std::ostringstream sel;
    sel << "sel";
    std::vector<int> blocks_used;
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
    p.connect(k, 1, eof, 0);
    if (s.bang_back)
        p.connect(k, 1, k, 0);
    p.connect(tick, 0, counter, 0);
    p.connect(counter, 0, plus, 0);
    p.connect(plus, 0, counter, 1);
    p.connect(counter, 0, select, 0);

    // Events of one block go out in the order given.
    for (size_t i = 0; i < blocks_used.size(); i++) {
        int b = blocks_used[i];
        std::vector<const event *> these;
        for (const event &e : s.events)
            if (e.block == b)
                these.push_back(&e);
        if (b == last) {
            int fin = p.obj("t b b");
            int write = p.msg("write -bytes 4 " + wav + " rec");
            int sf = p.obj("soundfiler");
            int quit = p.msg("\\; pd quit");
            p.connect(select, (int)i, fin, 0);
            p.connect(fin, 1, write, 0);
            p.connect(write, 0, sf, 0);
            p.connect(fin, 0, quit, 0);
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
            p.connect(m, 0, k, these[j]->inlet);
        }
    }

    std::string patch_path = write_text(dir, s.patch_name, p.text());
    std::string cmd = "cd '" + dir + "' && timeout 300 " + s.wrapper + " " PD_BINARY;
    for (const auto &f : s.pd_flags)
        cmd += " " + f;
    cmd += " -nogui -noaudio -batch -stderr -noprefs -r " + std::to_string(s.samplerate) +
           " -path '" KESTRIN_EXTERNAL_DIR "' -open '" + patch_path + "' 2>&1";

    result r;
    FILE *pipe = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, pipe)) > 0)
        r.console.append(buf, got);
    pclose(pipe);
    r.samples = read_float_wav(wav);
    r.quit = !r.samples.empty();
    std::istringstream lines(r.console);
    std::string line;
    while (std::getline(lines, line))
        if (line == "eof: bang")
            r.eof_bangs++;
    return r;
}

std::vector<std::string> problem_lines(const std::string &console)
{
    std::vector<std::string> out;
    std::istringstream lines(console);
    std::string line;
    while (std::getline(lines, line))
        if (line.find("kestrin~") != std::string::npos || line.find("error") != std::string::npos ||
            line.find("couldn't") != std::string::npos || line.find("fail") != std::string::npos)
            out.push_back(line);
    return out;
}

}  // namespace e2e
