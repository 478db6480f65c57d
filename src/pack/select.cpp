#include "pack/select.h"

#include "api/encoder.h"
#include "format/formats.h"
#include "pack/x86/simd.h"

namespace kxpcm {

// Read from the CPU at every set-up (cheap next to an Init): the library
// keeps no state of its own between encoders.
kernel_level cpu_kernel_level() {
#ifdef KX_X86_KERNELS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx2"))
    return kernel_level::avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("ssse3")) return kernel_level::avx2;
  if (__builtin_cpu_supports("ssse3")) return kernel_level::ssse3;
#endif
  return kernel_level::scalar;
}

void select_kernel(pcm_encoder *enc) {
  kernel_params &p = enc->kernel_params;
  p = kernel_params{};
  p.channels = enc->settings.num_channels;
  p.bits = bits_of_width_code(enc->settings.bits_code);
  p.big_endian = (enc->options & PCM_OPT_BIG_ENDIAN) != 0;
  p.channel_status = enc->smpte331m.channel_status;
  const kernel_level cpu = cpu_kernel_level();
  const kernel_level level = enc->kernel_level < cpu ? enc->kernel_level : cpu;
  enc->kernel = enc->format->kernel(p, level);
}

void force_kernel_level(pcm_encoder *enc, kernel_level level) { enc->kernel_level = level; }

} // namespace kxpcm
