// Aligned blocks for the partial arrays, which the vector kernels read.
// Windows has no aligned_alloc and frees such blocks with its own call;
// posix_memalign reaches back further than aligned_alloc on macOS.
#pragma once

#include <stddef.h>
#include <stdlib.h>
#ifdef _WIN32
#include <malloc.h>
#endif

// align is a power of two and a multiple of sizeof(void *); NULL when out of memory.
static inline void *kestrin_aligned_alloc(size_t align, size_t size)
{
#ifdef _WIN32
    return _aligned_malloc(size, align);
#else
    void *p;
    return posix_memalign(&p, align, size) == 0 ? p : NULL;
#endif
}

// Frees a block of kestrin_aligned_alloc; NULL is allowed.
static inline void kestrin_aligned_free(void *p)
{
#ifdef _WIN32
    _aligned_free(p);
#else
    free(p);
#endif
}
