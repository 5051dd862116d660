// A kestrin~ object on the stand-in host, with analysis files in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "file/read_ahead.h"
#include "host_stub.h"

class KestrinTest : public ::testing::Test {
protected:
    t_kestrin *x = nullptr;
    std::string dir;

    void SetUp() override
    {
        stub::reset();
        x = stub::create();
        // A fresh folder, named with '/' on every system.
        std::filesystem::path tmp = std::filesystem::temp_directory_path();
        std::random_device rd;
        std::filesystem::path made;
        do
            made = tmp / ("kestrin-unit-" + std::to_string(rd()));
        while (!std::filesystem::create_directory(made));
        dir = made.generic_string();
    }

    void TearDown() override
    {
        if (x)
            stub::destroy(x);
        // A freed object's reading thread closes its copy of the file a moment
        // later, and Windows removes no file that is open.
        for (int i = 0; i < 10000 && read_ahead_live() > 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::filesystem::remove_all(dir);
    }

    std::string write_file(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    void open(const std::string &path) { stub::send(x, "open", {stub::sym(path.c_str())}); }

    void open_text(const std::string &text) { open(write_file("a.txt", text)); }

    void bang() { stub::send(x, "bang"); }

    // Runs the signal routine as the host would, block by block.
    std::vector<float> render(int nsamples, int block = 64)
    {
        std::vector<t_sample> in(block), out(block);  // double in a double-precision Pd
        std::vector<float> all;
        t_signal sigs[2] = {};
        sigs[0].s_n = sigs[1].s_n = block;
        sigs[0].s_vec = in.data();
        sigs[1].s_vec = out.data();
        t_signal *sp[2] = {&sigs[0], &sigs[1]};
        kestrin_dsp(x, sp);
        std::vector<t_int> w = stub::last_dsp().w;
        for (int done = 0; done < nsamples; done += block) {
            std::fill(out.begin(), out.end(), 12345.0f);  // the host's block holds anything
            stub::last_dsp().fn(w.data());
            all.insert(all.end(), out.begin(), out.end());
            stub::run_clocks();
        }
        all.resize(nsamples);
        return all;
    }
};
