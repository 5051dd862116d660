// Writes an analysis file for kestrin~ through a temporary file beside the
// output, renamed into place only when it is complete.
#pragma once

#include <stdio.h>

#include <string>

#include "file/number_text.h"

struct analysis_writer {
    std::string path;        // the output's final name
    std::string temp;        // where it is written until then
    FILE *file = nullptr;
    int npartials = 0;
    number_format amp, freq;  // how the two rows of a frame are written
};

bool analysis_writer_open(analysis_writer &w, const char *path, int window, int overlap,
                          std::string &why);
void analysis_writer_frame(analysis_writer &w, const float *amps, const float *freqs);
// Closes and renames into place; on failure the temporary file is removed.
bool analysis_writer_commit(analysis_writer &w, std::string &why);
// Closes and removes the temporary file: nothing is left behind.
void analysis_writer_discard(analysis_writer &w);
// Removes the temporary file. Safe to call from a signal handler.
void analysis_writer_abandon(analysis_writer &w);
