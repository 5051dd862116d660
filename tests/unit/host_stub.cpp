/*
 * Keeps in plain containers what the object registers with Pd and sends to it, and lets tests read
 * those records and drive the object through them. The extern "C" functions fill the records:
 * classes with their function pointers, inlets and outlets by owner, clocks, posts and the last
 * DSP call. The stub functions then call the recorded pointers as the host would, so neither a
 * clock nor the signal routine runs until a test asks. reset() or create() has to come before any
 * message, since both set up the class that the send functions use unchecked.
 */
#include "host_stub.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

// Pd declares its variadic registration calls with an enum as the last named
// argument; the stand-in has to match that declaration.
#pragma GCC diagnostic ignored "-Wvarargs"

// m_pd.h wraps these in casting macros; the stand-in defines the functions.
#undef class_addbang
#undef class_addanything

struct _class {
    stub::class_record rec;
};
struct _outlet {
    t_object *owner;
    std::string type;
    // Counted here and zeroed by stub::reset(), while the floats and symbols below pile up for as
    // long as the outlet lives.
    int bangs;
    std::vector<float> floats;
    std::vector<std::string> symbols;
};
struct _garray {
    std::vector<t_word> words;
};
struct _inlet {
    t_object *owner;
    std::string from, to;
};
struct _clock {
    void *owner;
    t_method fn;
    // The only state of a clock: no time is kept, so setting it twice before run_clocks() still
    // fires it once.
    bool set;
};

namespace {
// Entries are never erased, and a map's keys stay where they are, so a symbol and the name it
// points to last for the whole process.
std::map<std::string, std::unique_ptr<t_symbol>> symbols;
std::vector<std::string> posted;
std::vector<_clock *> clocks;
// Keyed by the owner's address, in order of creation; the index that tests pass counts in that
// order.
std::map<t_object *, std::vector<_outlet *>> outlets;
std::map<t_object *, std::vector<_inlet *>> inlets;
t_class *last_class;
float samplerate = 44100;
std::string search_dir;
stub::dsp_record dsp;
std::map<std::string, std::unique_ptr<_garray>> arrays;
}  // namespace

extern "C" {

t_symbol *gensym(const char *s)
{
    // For a name already present, emplace changes nothing and gives the old entry, so equal names
    // give the same pointer and symbols can be compared by address.
    auto it = symbols.emplace(s, nullptr).first;
    auto &slot = it->second;
    if (!slot) {
        slot = std::make_unique<t_symbol>();
        slot->s_name = it->first.c_str();
        slot->s_thing = nullptr;
        slot->s_next = nullptr;
    }
    return slot.get();
}

t_class *class_new(t_symbol *name, t_newmethod newmethod, t_method freemethod, size_t size,
                   int flags, t_atomtype arg1, ...)
{
    t_class *c = new _class;
    c->rec.name = name->s_name;
    c->rec.newmethod = newmethod;
    c->rec.freemethod = freemethod;
    c->rec.size = size;
    c->rec.flags = flags;
    va_list ap;
    va_start(ap, arg1);
    // An enum passed through "..." arrives as an int. The list ends at A_NULL, so a class whose
    // arg1 is A_NULL records no arguments.
    for (t_atomtype t = arg1; t != A_NULL; t = (t_atomtype)va_arg(ap, int))
        c->rec.args.push_back(t);
    va_end(ap);
    last_class = c;
    return c;
}

void class_domainsignalin(t_class *c, int onset) { c->rec.signalin_onset = onset; }
void class_addbang(t_class *c, t_method fn) { c->rec.bang = fn; }
void class_addanything(t_class *c, t_method fn) { c->rec.anything = fn; }

void class_addmethod(t_class *c, t_method fn, t_symbol *sel, t_atomtype arg1, ...)
{
    stub::registered_method m{sel->s_name, fn, {}};
    va_list ap;
    va_start(ap, arg1);
    for (t_atomtype t = arg1; t != A_NULL; t = (t_atomtype)va_arg(ap, int))
        m.args.push_back(t);
    va_end(ap);
    c->rec.methods.push_back(m);
}

// The class pointer goes in the first word of the object, where pd_free() finds it again.
t_pd *pd_new(t_class *c)
{
    // Pd's allocator zeroes the record.
    t_pd *x = (t_pd *)calloc(1, c->rec.size);
    *x = c;
    return x;
}

void pd_free(t_pd *x)
{
    t_class *c = *x;
    // The object's own free routine runs while its inlets, outlets and memory still exist; they
    // are released only after it returns.
    if (c->rec.freemethod)
        ((void (*)(t_pd *))c->rec.freemethod)(x);
    t_object *o = (t_object *)x;
    for (auto *p : outlets[o])
        delete p;
    for (auto *p : inlets[o])
        delete p;
    // The allocator may hand out the same address again. Without the erase, a new object there
    // would begin with pointers to deleted outlets.
    outlets.erase(o);
    inlets.erase(o);
    free(x);
}

t_inlet *inlet_new(t_object *owner, t_pd *, t_symbol *s1, t_symbol *s2)
{
    auto *i = new _inlet{owner, s1 ? s1->s_name : "", s2 ? s2->s_name : ""};
    inlets[owner].push_back(i);
    return i;
}

t_outlet *outlet_new(t_object *owner, t_symbol *s)
{
    auto *o = new _outlet{owner, s ? s->s_name : "", 0, {}, {}};
    outlets[owner].push_back(o);
    return o;
}

void outlet_bang(t_outlet *o) { o->bangs++; }

void post(const char *fmt, ...)
{
    char buf[1000];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    posted.push_back(buf);
}

t_symbol *atom_getsymbol(const t_atom *a)
{
    return a->a_type == A_SYMBOL ? a->a_w.w_symbol : gensym("");
}

t_clock *clock_new(void *owner, t_method fn)
{
    auto *c = new _clock{owner, fn, false};
    clocks.push_back(c);
    return c;
}

// The delay is ignored: the clock is due at the next run_clocks(), whatever time was asked for.
void clock_delay(t_clock *c, double) { c->set = true; }

void clock_free(t_clock *c)
{
    for (auto it = clocks.begin(); it != clocks.end(); ++it)
        if (*it == c) {
            clocks.erase(it);
            break;
        }
    delete c;
}

t_glist *canvas_getcurrent(void) { return nullptr; }

// With search_dir "/tmp/k" and name "sub/a.txt", dirresult becomes "/tmp/k/sub" and nameresult
// points at "a.txt" in that same buffer, so it lasts only as long as the buffer. The caller owns
// the descriptor returned; -1 means no folder is set or the file did not open.
int canvas_open(const t_canvas *, const char *name, const char *, char *dirresult,
                char **nameresult, unsigned int size, int)
{
    if (search_dir.empty())
        return -1;
    std::string path = search_dir + "/" + name;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    // As Pd does: the folder, then the name after its last slash.
    snprintf(dirresult, size, "%s", path.c_str());
    char *slash = strrchr(dirresult, '/');
    *slash = '\0';
    *nameresult = slash + 1;
    return fd;
}

int sys_close(int fd) { return close(fd); }

t_float sys_getsr(void) { return samplerate; }

// Each call replaces the record of the last one. With n = 3 the words are {0, a, b, c}, so the
// routine finds its first argument at w[1]. Arguments are read as t_int, so each must be passed at
// that width.
void dsp_add(t_perfroutine f, int n, ...)
{
    dsp.fn = f;
    dsp.w.assign(1, 0);  // word 0 is the routine itself in Pd's chain
    va_list ap;
    va_start(ap, n);
    for (int i = 0; i < n; i++)
        dsp.w.push_back(va_arg(ap, t_int));
    va_end(ap);
}

// Arrays, and what the analysis object calls besides.
t_class *garray_class;
t_symbol s_float = {"float", nullptr, nullptr}, s_symbol = {"symbol", nullptr, nullptr};

t_pd *pd_findbyclass(t_symbol *s, const t_class *)
{
    auto it = arrays.find(s->s_name);
    return it == arrays.end() ? nullptr : (t_pd *)it->second.get();
}

// The words are not copied: the pointer holds until set_array() resizes the array or
// remove_array() deletes it.
int garray_getfloatwords(t_garray *x, int *size, t_word **vec)
{
    *size = (int)x->words.size();
    *vec = x->words.data();
    return 1;
}

void canvas_makefilename(const t_glist *, const char *file, char *result, int resultsize)
{
    snprintf(result, resultsize, "%s", file);
}

void clock_unset(t_clock *c) { c->set = false; }
void outlet_float(t_outlet *o, t_float f) { o->floats.push_back(f); }
void outlet_symbol(t_outlet *o, t_symbol *s) { o->symbols.push_back(s->s_name); }

}  // extern "C"

namespace stub {

const class_record &kestrin_class_record()
{
    if (!kestrin_class)
        kestrin_tilde_setup();
    return kestrin_class->rec;
}

// Each test process shares the cores among its own objects only, so that
// tests run side by side get the same workers.
static std::string cores_file;
static void remove_cores_file() { unlink(cores_file.c_str()); }

void reset()
{
    // Done once per process: later resets find cores_file filled. A path already in the
    // environment is kept, and is not removed at exit.
    if (cores_file.empty() && !getenv("KESTRIN_CORES_FILE")) {
        cores_file = "/tmp/kestrin-unit-cores-" + std::to_string((long)getpid());
#ifdef _WIN32
        _putenv_s("KESTRIN_CORES_FILE", cores_file.c_str());
#else
        setenv("KESTRIN_CORES_FILE", cores_file.c_str(), 1);
#endif
        atexit(remove_cores_file);
    }
    // Set up first, then as in -batch: frames wait for the disk, every sample exact.
    kestrin_class_record();
    kestrin_disk_waits = 1;
    posted.clear();
    // Clocks belong to the objects that made them, so they are disarmed here and not deleted.
    for (auto *c : clocks)
        c->set = false;
    for (auto &kv : outlets)
        for (auto *o : kv.second)
            o->bangs = 0;
    dsp = dsp_record();
    samplerate = 44100;
    search_dir.clear();
}

const std::vector<std::string> &posts() { return posted; }
int bangs(t_outlet *o) { return o->bangs; }
int outlet_count(t_kestrin *x) { return (int)outlets[&x->x_obj].size(); }
std::string outlet_type(t_kestrin *x, int index) { return outlets[&x->x_obj].at(index)->type; }
int inlet_count(t_kestrin *x) { return (int)inlets[&x->x_obj].size(); }

void run_clocks()
{
    // A clock's routine may set clocks again; those wait for the next call.
    std::vector<_clock *> due;
    for (auto *c : clocks)
        if (c->set)
            due.push_back(c);
    for (auto *c : due) {
        // Cleared before the call; cleared after it, a clock that its own routine sets again would
        // be lost.
        c->set = false;
        ((void (*)(void *))c->fn)(c->owner);
    }
}

int clocks_pending()
{
    int n = 0;
    for (auto *c : clocks)
        n += c->set;
    return n;
}

void set_samplerate(float sr) { samplerate = sr; }

void set_array(const std::string &name, const std::vector<float> &v)
{
    // An array that exists keeps its _garray, so a pointer from pd_findbyclass() stays good when
    // the contents change.
    auto &a = arrays[name];
    if (!a)
        a = std::make_unique<_garray>();
    a->words.resize(v.size());
    for (size_t i = 0; i < v.size(); i++)
        a->words[i].w_float = v[i];
}

void remove_array(const std::string &name) { arrays.erase(name); }
const std::vector<float> &floats_out(t_object *x, int index) { return outlets[x].at(index)->floats; }
const std::vector<std::string> &symbols_out(t_object *x, int index) { return outlets[x].at(index)->symbols; }
void set_search_dir(const std::string &dir) { search_dir = dir; }

t_kestrin *create(float arg)
{
    kestrin_class_record();
    return (t_kestrin *)((void *(*)(t_floatarg))kestrin_class->rec.newmethod)(arg);
}

void destroy(t_kestrin *x) { pd_free(&x->x_obj.ob_pd); }

void send_float_method(t_kestrin *x, const char *sel, float f)
{
    // The cast takes the method to have a single float argument; m.args is not checked. A selector
    // with no method goes to the anything routine as one float atom.
    for (auto &m : kestrin_class->rec.methods)
        if (m.selector == sel) {
            ((void (*)(t_kestrin *, t_floatarg))m.fn)(x, f);
            return;
        }
    t_atom a = num(f);
    ((void (*)(t_kestrin *, t_symbol *, int, t_atom *))kestrin_class->rec.anything)(
        x, gensym(sel), 1, &a);
}

void send(t_kestrin *x, const char *sel, const std::vector<t_atom> &args)
{
    // Only a bang without arguments has its own route. Named methods are not looked up here, so a
    // message meant for one goes through send_float_method().
    if (strcmp(sel, "bang") == 0 && args.empty()) {
        ((void (*)(t_kestrin *))kestrin_class->rec.bang)(x);
        return;
    }
    // The anything routine takes atoms it may write to, so it gets a copy of the caller's list.
    std::vector<t_atom> a = args;
    ((void (*)(t_kestrin *, t_symbol *, int, t_atom *))kestrin_class->rec.anything)(
        x, gensym(sel), (int)a.size(), a.data());
}

t_atom sym(const char *s)
{
    t_atom a;
    SETSYMBOL(&a, gensym(s));
    return a;
}

t_atom num(float f)
{
    t_atom a;
    SETFLOAT(&a, f);
    return a;
}

// A reference to the one shared record: a later dsp_add() or reset() shows through it, so copy the
// words to keep them.
const dsp_record &last_dsp() { return dsp; }

}  // namespace stub
