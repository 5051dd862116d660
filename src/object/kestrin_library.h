/* The library's classes for a host that compiles it in (libpd, plugdata's
   plugins): call kestrin_setup() once, after libpd_init(), from the thread
   that makes the instances. Plain C. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void kestrin_setup(void);

/* A compiled-in host plays in real time by default: a frame whose bytes are
   late from the disk is held rather than waited for. A host that renders
   offline, faster than real time (as pd -batch does), calls this with 1 after
   kestrin_setup(), before any patch opens a file: frames then wait for the
   disk, and every sample is exact. */
void kestrin_set_offline(int offline);

#ifdef __cplusplus
}
#endif
