// The one place where a kernel is chosen: at set-up, from the format, the
// sample width and byte order, the channel count and the instruction set
// level (the CPU's best, unless forced).
#pragma once

#include "pack/kernel.h"
#include "pack/plan.h"

namespace kxpcm {

// The best level this CPU runs. Read from the CPU at every set-up (cheap
// next to an Init): the library keeps no state of its own between encoders.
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

// The kernel of a planned stream: the back-end's best at or below the
// config's level and the CPU's.
kernel_fn select_kernel(const stream_config &c, const frame_plan &p);

} // namespace kxpcm
