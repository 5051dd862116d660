// What the external exports: on Windows by dllexport, elsewhere by visibility
// (everything else is built hidden).
#pragma once

#ifdef _WIN32
#define KESTRIN_EXPORT extern "C" __declspec(dllexport)
#else
#define KESTRIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif
