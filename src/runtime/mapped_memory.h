// Large blocks straight from the system, given back whole when freed: the C
// library keeps a freed block of a size it saw before for the next one, so a
// patch that deleted its objects would keep their buffers' memory.
#pragma once

#include <stddef.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

// size bytes, zeroed, page-aligned; NULL when out of memory.
static inline void *kestrin_map(size_t size)
{
#ifdef _WIN32
    return VirtualAlloc(NULL, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
    void *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? NULL : p;
#endif
}

// As kestrin_map, with every page in memory: each written once (a volatile
// store, which no compiler drops as it may drop a memset of fresh memory),
// so that the signal routine meets no fresh page in it.
static inline void *kestrin_map_resident(size_t size)
{
    char *p = (char *)kestrin_map(size);
    if (p)
        for (size_t i = 0; i < size; i += 4096)
            *(volatile char *)(p + i) = 0;
    return p;
}

// Frees a block of kestrin_map of that size; NULL is allowed.
static inline void kestrin_unmap(void *p, size_t size)
{
    if (!p)
        return;
#ifdef _WIN32
    (void)size;
    VirtualFree(p, 0, MEM_RELEASE);
#else
    munmap(p, size);
#endif
}
