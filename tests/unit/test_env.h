// Setting and clearing environment variables in tests, on POSIX and on
// Windows, whose C runtime has no setenv.
#pragma once

#include <stdlib.h>

inline void test_setenv(const char *name, const char *value)
{
#ifdef _WIN32
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

inline void test_unsetenv(const char *name)
{
#ifdef _WIN32
    _putenv_s(name, "");  // an empty value removes it
#else
    unsetenv(name);
#endif
}
