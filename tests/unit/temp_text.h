// A stream holding a text, for tests, that closes and removes itself.
#pragma once

#include <stdio.h>

#include <string>

#ifdef _WIN32
#include <filesystem>
#include <random>
#endif

inline FILE *temp_text_file(const std::string &text)
{
#ifdef _WIN32
    // tmpfile's names clash between processes there (tests run side by side):
    // a name of its own in the temporary folder, gone when closed ("D").
    static std::random_device rd;
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kestrin-text-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    FILE *f = fopen(path.string().c_str(), "w+bD");
#else
    FILE *f = tmpfile();
#endif
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    return f;
}
