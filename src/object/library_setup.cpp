// Registers every class of the library, for a host that compiles it in.
#include "object/kestrin_library.h"
#include "object/kestrin.h"

extern "C" void kestrin_setup(void)
{
    kestrin_tilde_setup();
    // Every further class of the library registers here, in this one place.
}
