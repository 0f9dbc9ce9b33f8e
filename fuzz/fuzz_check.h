// What the fuzz targets share: a check that reports a broken property as a
// finding (abort, which libFuzzer records with the input that caused it).
#pragma once

#include <cstdio>
#include <cstdlib>

#define QM_FUZZ_CHECK(condition)                                                                   \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "property broken: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
