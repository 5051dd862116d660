// kestrin-analyze --info: what an analysis file holds and how kestrin~ plays
// it, found with the object's own header and frame reader.
#pragma once

#include <stdio.h>

// Prints the report on out. Returns 0 when kestrin~ opens the file and plays
// at least one frame of it, 1 otherwise.
int analysis_info(const char *path, FILE *out);
