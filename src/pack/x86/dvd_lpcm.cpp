// DVD LPCM at 20 and 24 bits with byte shuffles. The 2 N samples of a pair
// of sample periods go four at a time (two for the last of an odd N): one
// shuffle of their 12 input bytes gives their 16-bit parts, H M each, in
// bytes 0..7 and their L bytes in bytes 8..11; the 16-bit parts go to the
// front of the pair's output and the L bytes (at 20 bits their upper
// nibbles, two to a byte) behind them. A shuffle reads 16 bytes: the pairs
// whose reads would cross the input's end go to the portable kernel.
#include "pack/x86/simd.h"

#ifdef KX_X86_KERNELS

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "pack/backends.h"

namespace kxpcm::x86 {
namespace {

KX_SSSE3 inline __m128i load16(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }

template <bool BigEndian>
KX_SSSE3 inline __m128i split_mask() {
  // H M of samples 0..3, then L of samples 0..3
  return BigEndian ? _mm_setr_epi8(0, 1, 3, 4, 6, 7, 9, 10, 2, 5, 8, 11, -128, -128, -128, -128)
                   : _mm_setr_epi8(2, 1, 5, 4, 8, 7, 11, 10, 0, 3, 6, 9, -128, -128, -128, -128);
}

// The upper nibbles of L bytes 0 and 1 (and 2 and 3) of x as one byte each,
// the earlier high, in bytes 0 and 1 of the result.
inline uint32_t nibble_pairs(uint32_t l) {
  const uint32_t y = (l & 0x00F000F0u) | (l >> 12 & 0x000F000Fu);
  return (y & 0xFFu) | (y >> 8 & 0xFF00u);
}

template <unsigned Bits, bool BigEndian, unsigned N>
KX_SSSE3 void pack_ssse3(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  constexpr size_t kIn = 6 * N, kOut = (Bits == 20 ? 5 : 6) * N;
  const uint32_t pairs = periods / 2;
  // The last 16-byte read of a pair starts at most 6 N - 6 bytes in.
  const size_t total = size_t{pairs} * kIn;
  uint32_t n = total >= kIn + 10 ? static_cast<uint32_t>((total - kIn - 10) / kIn + 1) : 0;
  if (n > pairs) n = pairs;
  const __m128i m = split_mask<BigEndian>();
  const uint8_t *in = src;
  uint8_t *out = dst;
  for (uint32_t g = 0; g < n; ++g, in += kIn, out += kOut) {
    uint8_t *low = out + 4 * N;
    for (unsigned k = 0; k < 2 * N; k += 4) {
      const __m128i v = _mm_shuffle_epi8(load16(in + 3 * k), m);
      const auto l = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
      if (k + 4 <= 2 * N) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 2 * k), v);
        if constexpr (Bits == 20) {
          const uint32_t b = nibble_pairs(l);
          std::memcpy(low + k / 2, &b, 2);
        } else {
          std::memcpy(low + k, &l, 4);
        }
      } else { // the last two samples of an odd N
        const auto hm = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
        std::memcpy(out + 2 * k, &hm, 4);
        if constexpr (Bits == 20) {
          low[k / 2] = static_cast<uint8_t>(nibble_pairs(l));
        } else {
          const auto l2 = static_cast<uint16_t>(l);
          std::memcpy(low + k, &l2, 2);
        }
      }
    }
  }
  if (n < pairs) kxpcm::dvd_kernel(p, kernel_level::scalar)(out, in, periods - 2 * n, p);
}

template <unsigned Bits, bool BigEndian, std::size_t... N>
constexpr std::array<kernel_fn, 8> kernels(std::index_sequence<N...>) {
  return {pack_ssse3<Bits, BigEndian, N + 1>...};
}

// By width (20, 24), byte order, channels - 1.
constexpr std::array<kernel_fn, 8> kKernels[2][2] = {
    {kernels<20, false>(std::make_index_sequence<8>()), kernels<20, true>(std::make_index_sequence<8>())},
    {kernels<24, false>(std::make_index_sequence<8>()), kernels<24, true>(std::make_index_sequence<8>())},
};

} // namespace

kernel_fn dvd_kernel(const kernel_params &p, kernel_level level) {
  if (level < kernel_level::ssse3 || p.bits == 16 || p.channels < 1 || p.channels > 8) return nullptr;
  return kKernels[p.bits == 20 ? 0 : 1][p.big_endian ? 1 : 0][p.channels - 1];
}

} // namespace kxpcm::x86

#endif
