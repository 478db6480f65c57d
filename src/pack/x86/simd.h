// The vectorised kernels (SSSE3 and AVX2) of the back-ends, built with
// per-function target attributes so that the library itself stays generic
// x86-64; which of them runs is chosen once at set-up (select.cpp) from the
// CPU's features. Each lookup returns the best vectorised kernel for the
// layout at or below the level, or null where none pays (the back-end then
// falls back to its portable kernel). Off x86 every lookup returns null.
//
// Every kernel here writes exactly the bytes of its reference kernel, reads
// nothing outside [src, src + periods x unit) and writes nothing outside
// [dst, dst + payload): where a vector step would cross either end, the
// portable kernel takes the rest.
//
// Defining KX_NO_X86_KERNELS builds the library as for another CPU: no
// vectorised kernels, the portable ones at every level.
#pragma once

#include "pack/kernel.h"

#if (defined(__x86_64__) || defined(__i386__)) && !defined(KX_NO_X86_KERNELS)
#define KX_X86_KERNELS 1
#define KX_SSSE3 __attribute__((target("ssse3")))
#define KX_AVX2 __attribute__((target("avx2")))
#endif

#ifdef KX_X86_KERNELS
#include <immintrin.h>
#endif

namespace kxpcm::x86 {

#ifdef KX_X86_KERNELS
// Unaligned loads and stores of 16 and 32 bytes, and of the low 8 bytes of
// a register.
KX_SSSE3 inline __m128i load16(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
KX_SSSE3 inline void store16(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }
KX_SSSE3 inline void store8(void *p, __m128i v) { _mm_storel_epi64(static_cast<__m128i *>(p), v); }
KX_AVX2 inline __m256i load32(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
KX_AVX2 inline void store32(void *p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i *>(p), v); }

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

} // namespace kxpcm::x86
