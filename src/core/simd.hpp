// Hot loops compiled twice on x86-64: for the baseline instruction set and for AVX2, the better one
// chosen when the library loads (the compiler's function multiversioning).
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__AVX2__)
#define KIRV_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KIRV_VECTOR_CLONES
#endif

// The same for loops that gain from fused multiply-add as well (AVX2 with FMA). Their results may
// differ in the last bits between the two versions, so only approximate stages use it.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__FMA__)
#define KIRV_FMA_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define KIRV_FMA_CLONES
#endif
