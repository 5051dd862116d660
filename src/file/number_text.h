// How the analysis file writes its numbers: with a given number of
// significant digits, or of digits after the point (trailing zeros dropped),
// and 0 as "0". The reader turns the text into the nearest double and then
// a float; number_read_back gives that float, so the analysis can follow
// what the player will hear.
#pragma once

#include <stddef.h>

struct number_format {
    bool fixed = false;  // digits after the point, else significant digits
    int digits = 9;      // 9 significant digits: every float exactly
};

// Writes v's text into buf (at least 48 bytes); returns its length.
int number_text(char *buf, float v, number_format f);
float number_read_back(float v, number_format f);
