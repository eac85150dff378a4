// Whether the processor and the kernel let the program use AVX2.
//
// glibc has asked the processor already, before main, and keeps the answer:
// reading it costs nothing. The compiler's own __builtin_cpu_supports runs a
// second detection of its own (a dozen CPUID instructions, each a trap to the
// hypervisor on a virtual machine: about 80 us of every start there), so it
// is used only where the C library does not export its answer. glibc's
// header is C (it uses _Bool), which GCC takes in C++ and clang does not:
// clang builds (fuzzing) keep the compiler's detection.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#if defined(__has_include) && !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define QV_CPU_FROM_LIBC 1
#endif

inline bool CPU_have_avx2() {
#ifdef QV_CPU_FROM_LIBC
    return CPU_FEATURE_ACTIVE(AVX2);
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#endif
}
#endif
