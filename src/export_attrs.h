// Attributes of the six export definitions.
#pragma once

// A 32-bit Windows host may call with the stack aligned to 4 bytes only, while
// our code assumes 16 (SSE2 spills): realign on entry to every export.
#if defined(_WIN32) && defined(__i386__) && defined(__GNUC__)
#  define ZODOROROV_ENTRY __attribute__((force_align_arg_pointer))
#else
#  define ZODOROROV_ENTRY
#endif
