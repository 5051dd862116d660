// Registers every class of the library, for a host that compiles it in.
#include "object/kestrin_library.h"
#include "object/kestrin.h"

extern "C" void kestrin_setup(void)
{
    kestrin_tilde_setup();
    // [kestrin-analyze]'s setup call goes here, beside kestrin~'s, when that
    // class comes: the one place a compiled-in host's classes are listed.
}
