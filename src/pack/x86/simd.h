// The intrinsics helpers of the vectorised kernels in this folder, built
// with per-function target attributes so that the library itself stays
// generic x86-64: unaligned and masked loads and stores, and the AVX-512
// forms that g++ 12 reads cleanly. Only the kernel files of this folder
// include it; the portable back-ends reach the kernels through lookups.h.
#pragma once

#include <cstddef>

#include "pack/x86/lookups.h"

#ifdef KX_X86_KERNELS
#define KX_SSSE3 __attribute__((target("ssse3")))
#define KX_AVX2 __attribute__((target("avx2")))
#define KX_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi,gfni")))

#include <immintrin.h>

namespace kxenc::x86 {

// Unaligned loads and stores of 16 and 32 bytes, and of the low 8 bytes of
// a register.
KX_SSSE3 inline __m128i load16(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
KX_SSSE3 inline void store16(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }
KX_SSSE3 inline void store8(void *p, __m128i v) { _mm_storel_epi64(static_cast<__m128i *>(p), v); }
KX_AVX2 inline __m256i load32(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
KX_AVX2 inline void store32(void *p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i *>(p), v); }
KX_AVX512 inline __m512i load64(const void *p) { return _mm512_loadu_si512(p); }
KX_AVX512 inline void store64(void *p, __m512i v) { _mm512_storeu_si512(p, v); }

// The bytes of x that index names, byte k from byte index[k] & 63 (VBMI),
// and shifts of the 32- and 64-bit words: the zero-masking forms with
// every element kept, the same instructions as the plain ones, whose
// undefined pass-through register g++ 12 takes for an uninitialised read.
KX_AVX512 inline __m512i permute_bytes(__m512i index, __m512i x) {
  return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, index, x);
}
// Byte k of the result: the 8 bits of x's 64-bit lane from bit control[k]
// on, rotating (VBMI vpmultishiftqb).
KX_AVX512 inline __m512i multishift_bytes(__m512i control, __m512i x) {
  return _mm512_maskz_multishift_epi64_epi8(~__mmask64{0}, control, x);
}
KX_AVX512 inline __m512i shl32(__m512i v, unsigned n) { return _mm512_maskz_slli_epi32(0xFFFF, v, n); }
KX_AVX512 inline __m512i shr32(__m512i v, unsigned n) { return _mm512_maskz_srli_epi32(0xFFFF, v, n); }
KX_AVX512 inline __m512i shr64(__m512i v, unsigned n) { return _mm512_maskz_srli_epi64(0xFF, v, n); }

// The first n bytes of a 64-byte register (n <= 64), as a byte mask; and
// masked loads and stores of them, which touch no byte outside the mask.
KX_AVX512 inline __mmask64 first_bytes(size_t n) { return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1; }
KX_AVX512 inline __m512i load_first(const void *p, size_t n) { return _mm512_maskz_loadu_epi8(first_bytes(n), p); }
KX_AVX512 inline void store_first(void *p, __m512i v, size_t n) { _mm512_mask_storeu_epi8(p, first_bytes(n), v); }

} // namespace kxenc::x86

#endif
