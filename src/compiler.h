// The few compiler hints the library uses, each with a plain fallback that
// gives the same results.
#pragma once

#include <cstddef>
#include <cstdint>

// Position of the lowest set bit of a machine word that is not 0.
inline size_t LowestBit(size_t x) {
#if defined(__GNUC__) || defined(__clang__)
  if constexpr (sizeof(size_t) == sizeof(unsigned long long)) {
    return static_cast<size_t>(__builtin_ctzll(x));
  } else {
    return static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(x)));
  }
#else
  size_t n = 0;
  while ((x & 1) == 0) {
    x >>= 1;
    ++n;
  }
  return n;
#endif
}

// A hint to load the cache line at p; changes no result.
inline void Prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// The common paths of a hot loop always inline, the rare ones never.
#if defined(__GNUC__) || defined(__clang__)
#  define ZODOROROV_HOT inline __attribute__((always_inline))
#  define ZODOROROV_COLD __attribute__((noinline))
#  define ZODOROROV_ALWAYS_INLINE __attribute__((always_inline))
#else
#  define ZODOROROV_HOT inline
#  define ZODOROROV_COLD
#  define ZODOROROV_ALWAYS_INLINE
#endif
