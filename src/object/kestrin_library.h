/* The library's classes for a host that compiles it in (libpd, plugdata's
   plugins): call kestrin_setup() once, after libpd_init(), from the thread
   that makes the instances. Plain C. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void kestrin_setup(void);

#ifdef __cplusplus
}
#endif
