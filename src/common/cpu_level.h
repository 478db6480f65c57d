// Instruction set levels of the vectorised kernels, shared by the encoder's
// packing kernels (src/pack) and the reader's unpacking kernels (src/read):
// the same levels, the same names for forcing one, the same CPU check.
#pragma once

#include <cstdint>

namespace kxenc {

// Instruction set levels, in order. `reference` is the plain kernel that
// defines the format; `scalar` the portable fast kernel; `avx512` stands
// for AVX-512 F, BW and VL with VBMI (byte permutes across a register) and
// GFNI (bit reversal of bytes).
enum class kernel_level : uint8_t { reference, scalar, ssse3, avx2, avx512, best };

// The levels' names, reference to avx512 (the tool's --kernels values).
inline constexpr const char *kKernelLevelNames[] = {"reference", "scalar", "ssse3", "avx2", "avx512"};

// The best level this CPU runs. Read from the CPU at every set-up (cheap
// next to an Init): nothing keeps state of its own between uses.
inline kernel_level cpu_kernel_level() {
#if (defined(__x86_64__) || defined(__i386__)) && !defined(KX_NO_X86_KERNELS)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx2"))
    return kernel_level::avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("ssse3")) return kernel_level::avx2;
  if (__builtin_cpu_supports("ssse3")) return kernel_level::ssse3;
#endif
  return kernel_level::scalar;
}

// The level that runs: the wanted one, at most the CPU's.
inline kernel_level effective_kernel_level(kernel_level wanted) {
  const kernel_level cpu = cpu_kernel_level();
  return wanted < cpu ? wanted : cpu;
}

} // namespace kxenc
