#pragma once
// Marks what a shared build of the library exports; everything else is hidden.

#if defined(__GNUC__) || defined(__clang__)
#define KOLVI_EXPORT __attribute__((visibility("default")))
#else
#define KOLVI_EXPORT
#endif
