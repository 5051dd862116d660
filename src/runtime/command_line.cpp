/*
 * Scans the process's arguments for a pair of opposite switches, from whichever source the
 * platform offers. Words pass through one comparison that overwrites a shared result; on other
 * platforms it stays 0.
 */
#include "runtime/command_line.h"

#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <crt_externs.h>
#endif

// A word matching neither leaves *flag alone, so "-batch -nobatch -x" takes it to 1, then 0, where
// it stays.
static void look(const char *word, const char *on, const char *off, int *flag)
{
    if (strcmp(word, on) == 0)
        *flag = 1;
    else if (strcmp(word, off) == 0)
        *flag = 0;
}

int os_command_line_flag(const char *on, const char *off)
{
    int flag = 0;
#if defined(__linux__)
    // NUL-separated words; a word longer than the buffer is no flag.
    FILE *f = fopen("/proc/self/cmdline", "rb");
    if (!f)
        return 0;
    char word[64];
    size_t n = 0;
    int c, too_long = 0;
    while ((c = getc(f)) != EOF) {
        // The last argument ends in a NUL too, so nothing is left to compare after the loop.
        if (c == '\0') {
            word[n] = '\0';
            if (!too_long)
                look(word, on, off, &flag);
            n = 0;
            too_long = 0;
        } else if (n + 1 < sizeof word) {
            word[n++] = (char)c;
        } else {
            too_long = 1;
        }
    }
    fclose(f);
#elif defined(__APPLE__)
    int argc = *_NSGetArgc();
    char **argv = *_NSGetArgv();
    for (int i = 0; i < argc; i++)
        look(argv[i], on, off, &flag);
#elif defined(_WIN32)
    // Words split at spaces; a flag is never quoted.
    const char *p = GetCommandLineA();
    char word[64];
    while (*p) {
        while (*p == ' ' || *p == '\t')
            p++;
        size_t n = 0;
        while (*p && *p != ' ' && *p != '\t') {
            if (n + 1 < sizeof word)
                word[n] = *p;
            // Counts on past the buffer: a 70-character word stores 63 characters but leaves n at
            // 70, which the test below rejects.
            n++;
            p++;
        }
        if (n > 0 && n < sizeof word) {
            word[n] = '\0';
            look(word, on, off, &flag);
        }
    }
#endif
    return flag;
}
