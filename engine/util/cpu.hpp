#pragma once
// Run-time choice of vector kernels. The processor is asked once per process;
// every AVX2 kernel has a plain twin that gives the same bits, and tests force
// the plain path to compare the two in one binary.
// Fused multiply-adds round once where a multiply and an add round twice, so
// code built with FMA enabled gives other bits than code built without. The
// build turns it off (-mno-fma) whatever the architecture flags; a build that
// lost that flag stops here rather than rendering different bits.
#ifdef __FMA__
#error "FMA is enabled at compile time: build with -mno-fma so every machine renders the same bits"
#endif

namespace corvalune::cpu {

// True when the processor and the operating system support AVX2.
bool has_avx2();

// True when AVX2 kernels should run: the processor has them and the plain path
// is not forced.
bool use_avx2();

// Forces the plain kernels on (true) or releases the force (false). Also set at
// start when the environment variable CORVALUNE_PLAIN is "1".
void force_plain(bool on);

}  // namespace corvalune::cpu
