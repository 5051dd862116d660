// The oscillators' sine table, the same on every platform.
#pragma once

enum { KESTRIN_SINE_TABLE_SIZE = 1024 };

extern const float kestrin_sine_table[KESTRIN_SINE_TABLE_SIZE];
