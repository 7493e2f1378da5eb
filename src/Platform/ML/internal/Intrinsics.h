#pragma once

// The processor's vector instructions, for every source of the runtime that uses them. GCC 12's
// AVX-512 header starts some conversions and extractions from a deliberately undefined value
// (`__m512 __Y = __Y;`), which its uninitialised-value checks report once such a function is inlined
// (fixed in GCC 13). The header is included here alone, so the silencing holds whichever source of a
// unity batch includes it first.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
