// [kestrin-analyze]: writes an analysis file for kestrin~ from a Pd array, on
// a thread of its own, with the command's settings and the same bytes.
#pragma once

#include "runtime/export.h"
#include "m_pd.h"

struct analyze_state;

struct t_kestrin_analyze {
    t_object x_obj;
    t_outlet *x_written;     // the file's full path, once it is whole
    t_outlet *x_progress;    // 0 .. 1
    t_canvas *x_canvas;      // relative names are relative to its folder
    t_clock *x_clock;        // copies the array in pieces, then polls the thread
    analyze_state *x_state;  // settings and the write under way
};

extern t_class *kestrin_analyze_class;

// Registers the class; setup_kestrin0x2danalyze, the name Pd's loader looks
// for in kestrin-analyze's own file, calls it.
KESTRIN_EXPORT void kestrin_analyze_setup(void);
KESTRIN_EXPORT void setup_kestrin0x2danalyze(void);

void *kestrin_analyze_new(t_symbol *s, int argc, t_atom *argv);
void kestrin_analyze_free(t_kestrin_analyze *x);
void kestrin_analyze_write(t_kestrin_analyze *x, t_symbol *s, int argc, t_atom *argv);
void kestrin_analyze_window(t_kestrin_analyze *x, t_floatarg f);
void kestrin_analyze_overlap(t_kestrin_analyze *x, t_floatarg f);
void kestrin_analyze_floor(t_kestrin_analyze *x, t_symbol *s, int argc, t_atom *argv);
// The clock's work: one piece of the copy, or a look at the thread.
void kestrin_analyze_tick(t_kestrin_analyze *x);
