// What the portable back-ends ask of the vectorised kernels (SSSE3, AVX2 and
// AVX-512 in this folder): for each payload kernel, a lookup that returns
// the best vectorised kernel for the layout at or below the level, or null
// where none pays (the back-end then falls back to its portable kernel).
// Which of them runs is chosen once at set-up (select.cpp) from the CPU's
// features. Off x86 every lookup returns null.
//
// Every kernel behind them writes exactly the bytes of its reference kernel,
// reads nothing outside [src, src + periods x unit) and writes nothing
// outside [dst, dst + payload): where a vector step would cross either end,
// the portable kernel takes the rest.
//
// Defining KX_NO_X86_KERNELS builds the library as for another CPU: no
// vectorised kernels, the portable ones at every level.
#pragma once

#include "pack/kernel.h"

#if (defined(__x86_64__) || defined(__i386__)) && !defined(KX_NO_X86_KERNELS)
#define KX_X86_KERNELS 1
#endif

namespace kxenc::x86 {

#ifdef KX_X86_KERNELS
// HDMV and Standard LPCM (and DVD at 16 bits): the byte swap of 2- and
// 3-byte samples, also in place.
kernel_fn swap_sample_bytes_kernel(const kernel_params &p, kernel_level level);
// DVD LPCM at 20 and 24 bits.
kernel_fn dvd_kernel(const kernel_params &p, kernel_level level);
kernel_fn aes3_302m_kernel(const kernel_params &p, kernel_level level);
kernel_fn aes3_331m_kernel(const kernel_params &p, kernel_level level);
kernel_fn aes3_382m_kernel(const kernel_params &p, kernel_level level);
#else
inline kernel_fn swap_sample_bytes_kernel(const kernel_params &, kernel_level) { return nullptr; }
inline kernel_fn dvd_kernel(const kernel_params &, kernel_level) { return nullptr; }
inline kernel_fn aes3_302m_kernel(const kernel_params &, kernel_level) { return nullptr; }
inline kernel_fn aes3_331m_kernel(const kernel_params &, kernel_level) { return nullptr; }
inline kernel_fn aes3_382m_kernel(const kernel_params &, kernel_level) { return nullptr; }
#endif

} // namespace kxenc::x86
