#pragma once
// Run-time choice of vector kernels. The processor is asked once per process;
// every AVX2 kernel has a plain twin that gives the same bits, and tests force
// the plain path to compare the two in one binary.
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
