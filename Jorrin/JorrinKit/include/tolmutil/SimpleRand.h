#ifndef TOLMUTIL_SIMPLERAND_H
#define TOLMUTIL_SIMPLERAND_H

// A tiny process-wide pseudo-random generator for jitter (not for anything
// that must be unpredictable). No lock: concurrent calls only degrade the
// randomness. Unseeded, it runs as if seeded with 0.

#include "tolmutil/TolmUtilExport.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

TOLMUTIL_EXPORT void simple_rand_init(uint32_t seed);
// A value from 0 to n - 1; for n = 0 the mixed 32-bit value itself.
TOLMUTIL_EXPORT uint32_t simple_rand(uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
