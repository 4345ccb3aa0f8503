// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A promise a fuzz target checks on every input: a broken one aborts, which libFuzzer
// and the replay both report as a failure with the input that broke it.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                                   \
    do {                                                                              \
        if (!(condition)) {                                                           \
            std::fprintf(stderr, "broken promise: %s (%s:%d)\n", what, __FILE__, __LINE__); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)
