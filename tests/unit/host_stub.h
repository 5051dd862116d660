// A small stand-in for the Pd host functions the object calls, with hooks
// for tests to look at what the object did.
#pragma once

#include <string>
#include <vector>

#include "object/kestrin.h"

namespace stub {

struct registered_method {
    std::string selector;
    t_method fn;
    std::vector<t_atomtype> args;
};

// What class_new and the class_add* calls were given.
struct class_record {
    std::string name;
    t_newmethod newmethod = nullptr;
    t_method freemethod = nullptr;
    size_t size = 0;
    int flags = -1;
    std::vector<t_atomtype> args;
    int signalin_onset = -1;
    t_method bang = nullptr;
    t_method anything = nullptr;
    std::vector<registered_method> methods;
};

const class_record &kestrin_class_record();

void reset();                                    // forget posts, bangs, clocks, dsp
const std::vector<std::string> &posts();
int bangs(t_outlet *o);
int outlet_count(t_kestrin *x);
std::string outlet_type(t_kestrin *x, int index);
int inlet_count(t_kestrin *x);                   // beyond the main one
void run_clocks();                               // fire every clock that was set
int clocks_pending();
void set_samplerate(float sr);
void set_search_dir(const std::string &dir);     // where canvas_open looks
// Pd arrays by name, as pd_findbyclass finds them; what outlets sent.
void set_array(const std::string &name, const std::vector<float> &v);
void remove_array(const std::string &name);
const std::vector<float> &floats_out(t_object *x, int index);
const std::vector<std::string> &symbols_out(t_object *x, int index);

t_kestrin *create(float arg = 0);
void destroy(t_kestrin *x);

// Messages as the host dispatches them: a method of that selector, else anything.
void send_float_method(t_kestrin *x, const char *sel, float f);
void send(t_kestrin *x, const char *sel, const std::vector<t_atom> &args = {});
t_atom sym(const char *s);
t_atom num(float f);

// The last dsp_add call.
struct dsp_record {
    t_perfroutine fn = nullptr;
    std::vector<t_int> w;
};
const dsp_record &last_dsp();

}  // namespace stub
