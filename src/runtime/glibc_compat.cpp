// What the Linux externals would otherwise take from a new glibc and GCC: they
// are built on Debian 12 and load on glibc 2.28 and GCC 8's systems, so nothing
// here or linked through here asks for a later symbol version
// (tests/symbol_versions.cmake). A static library of its own, so that
// --exclude-libs keeps all of it unexported.

#include <stdlib.h>

#include <new>
#include <string>

#if defined(__GLIBCXX__)
// Built without exceptions, what would throw aborts. Defined here, these keep
// the C++ runtime's own throwing versions out, and with them its exception
// machinery, whose unwinder asks for GLIBC_2.35 and whose strings for 2.32.
namespace std {
void __throw_length_error(const char *) { abort(); }
void __throw_logic_error(const char *) { abort(); }
void __throw_bad_alloc() { abort(); }
void __throw_bad_array_new_length() { abort(); }
void __throw_out_of_range_fmt(const char *, ...) { abort(); }
// The string's members compiled here, without exceptions, in place of the
// runtime's (which catch and rethrow).
template class __cxx11::basic_string<char>;
} // namespace std

void *operator new(size_t n)
{
    void *p = malloc(n ? n : 1);
    if (!p)
        abort();
    return p;
}
void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
#endif

// pow and hypot got new versions in glibc 2.29 and 2.35 (the same results,
// without the old error handling): every call goes, through the linker's
// --wrap, to their first versions.
#if defined(__x86_64__)
#define KESTRIN_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define KESTRIN_GLIBC_BASE "GLIBC_2.17"
#elif defined(__arm__)
#define KESTRIN_GLIBC_BASE "GLIBC_2.4"
#endif
#if defined(KESTRIN_GLIBC_BASE)
extern "C" {
double kestrin_glibc_pow(double, double);
double kestrin_glibc_hypot(double, double);
__asm__(".symver kestrin_glibc_pow,pow@" KESTRIN_GLIBC_BASE);
__asm__(".symver kestrin_glibc_hypot,hypot@" KESTRIN_GLIBC_BASE);
double __wrap_pow(double x, double y) { return kestrin_glibc_pow(x, y); }
double __wrap_hypot(double x, double y) { return kestrin_glibc_hypot(x, y); }
}
#endif
