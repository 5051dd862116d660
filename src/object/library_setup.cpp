// Registers every class of the library, for a host that compiles it in.
#include "object/kestrin_library.h"
#include "object/kestrin.h"
#include "object/kestrin_analyze.h"

extern "C" void kestrin_setup(void)
{
    kestrin_tilde_setup();
#ifdef KESTRIN_EMBEDDED_ANALYZE
    // Built where the analysis core's FFT is to be had for the target.
    kestrin_analyze_setup();
#endif
}

extern "C" void kestrin_set_offline(int offline)
{
    kestrin_disk_waits = offline != 0;
}
