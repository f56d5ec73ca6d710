// Attributes spelled differently by compilers. GCC and clang take the gnu:: form; MSVC rejects
// attributes it does not know when warnings are errors.
#pragma once

// Keeps a rarely taken path (growing a buffer, a long string) out of the loop that calls it.
#if defined(_MSC_VER) && !defined(__clang__)
#define TESSOR_NOINLINE __declspec(noinline)
#else
#define TESSOR_NOINLINE [[gnu::noinline]]
#endif
