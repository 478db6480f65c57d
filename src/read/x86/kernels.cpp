// The reader's vectorised kernels (SSSE3 and AVX2), built with per-function
// target attributes so that the reader stays generic x86-64; which of them
// runs is chosen at the reader's set-up from the CPU's features (kernels.h).
//
// SMPTE 302M: each group's bytes go into a 64-bit lane, first byte lowest
// (pshufb), and each byte's bits are reversed (two 16-entry nibble tables),
// which puts both subframes' audio words and V U C F bits at fixed places of
// the lane: the audio words are masked out and packed into samples, the
// V U C F bits are compared with a clean group's and the differences
// gathered over the whole run. The groups whose first subframe carries F
// (every 192nd) go through the portable step.
//
// Where a vector step would read or write past either end, the portable
// step takes the rest. Defining KX_NO_X86_KERNELS leaves them all out.
#include "read/kernels.h"

#include <algorithm>
#include <array>

#include "format/aes3.h"

#if defined(__x86_64__) && !defined(KX_NO_X86_KERNELS)
#define KX_READ_X86 1
#include <immintrin.h>
#define KX_SSSE3 __attribute__((target("ssse3")))
#define KX_AVX2 __attribute__((target("avx2")))
#endif

namespace kxenc::read::x86 {

#ifdef KX_READ_X86
namespace {

// Shuffle controls as 16 bytes (-1: a zero byte).
using control = std::array<int8_t, 16>;

// Group bytes 0..gb-1 into lane bytes 0..gb-1, group 1's into 8..8+gb-1.
constexpr control gather_groups(uint32_t gb) {
  control c{};
  for (uint32_t k = 0; k < 16; ++k) {
    const uint32_t lane = k / 8, at = k % 8;
    c[k] = at < gb ? static_cast<int8_t>(lane * gb + at) : int8_t{-1};
  }
  return c;
}

// The low n bytes of each lane, packed together at the register's start.
constexpr control pack_lanes(uint32_t n) {
  control c{};
  for (uint32_t k = 0; k < 16; ++k) c[k] = k < 2 * n ? static_cast<int8_t>(k / n * 8 + k % n) : int8_t{-1};
  return c;
}

// Each sample of w bytes in reverse byte order, for the 16 / w whole
// samples of 16 bytes.
constexpr control reverse_samples(uint32_t w) {
  control c{};
  for (uint32_t k = 0; k < 16; ++k)
    c[k] = k < 16 / w * w ? static_cast<int8_t>(k / w * w + (w - 1 - k % w)) : int8_t{-1};
  return c;
}

KX_SSSE3 inline __m128i load_control(const control &c) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(c.data()));
}
KX_SSSE3 inline __m128i load16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
KX_SSSE3 inline void store16(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// Bit reversal of each 4-bit value, placed high (lo_table) or low.
constexpr uint8_t rev4(uint32_t n) {
  return static_cast<uint8_t>((n & 1u) << 3 | (n & 2u) << 1 | (n & 4u) >> 1 | (n & 8u) >> 3);
}
constexpr std::array<uint8_t, 16> nibble_table(bool high) {
  std::array<uint8_t, 16> t{};
  for (uint32_t n = 0; n < 16; ++n) t[n] = static_cast<uint8_t>(high ? rev4(n) << 4 : rev4(n));
  return t;
}
constexpr std::array<uint8_t, 16> kRevHigh = nibble_table(true), kRevLow = nibble_table(false);

// The 302M lane work of 128 bits (two groups): the samples, packed into
// the low 4 x ob bytes, and the V U C F differences added to diff.
template <uint32_t Bits> struct lanes302m {
  static constexpr uint32_t sub = Bits + 4, ob = Bits == 16 ? 2 : 3, up = Bits == 20 ? 4 : 0;
  static constexpr uint64_t mask = (uint64_t{1} << Bits) - 1;
};

template <uint32_t Bits> KX_SSSE3 inline __m128i step302m_128(__m128i x, __m128i &diff) {
  using L = lanes302m<Bits>;
  const __m128i nib = _mm_set1_epi8(0x0F);
  const __m128i hi_t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kRevHigh.data()));
  const __m128i lo_t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kRevLow.data()));
  x = _mm_or_si128(_mm_shuffle_epi8(hi_t, _mm_and_si128(x, nib)),
                   _mm_shuffle_epi8(lo_t, _mm_and_si128(_mm_srli_epi16(x, 4), nib)));
  const __m128i m = _mm_set1_epi64x(static_cast<long long>(L::mask));
  const __m128i a = _mm_and_si128(x, m), b = _mm_and_si128(_mm_srli_epi64(x, L::sub), m);
  const __m128i four = _mm_set1_epi64x(0xF);
  const __m128i f = _mm_or_si128(_mm_and_si128(_mm_srli_epi64(x, Bits), four),
                                 _mm_slli_epi64(_mm_and_si128(_mm_srli_epi64(x, L::sub + Bits), four), 4));
  diff = _mm_or_si128(diff, _mm_xor_si128(f, _mm_set1_epi64x(0x11)));
  return _mm_or_si128(_mm_slli_epi64(a, L::up), _mm_slli_epi64(b, L::up + 8 * L::ob));
}

template <uint32_t Bits> KX_AVX2 inline __m256i step302m_256(__m256i x, __m256i &diff) {
  using L = lanes302m<Bits>;
  const __m256i nib = _mm256_set1_epi8(0x0F);
  const __m256i hi_t = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(kRevHigh.data())));
  const __m256i lo_t = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(kRevLow.data())));
  x = _mm256_or_si256(_mm256_shuffle_epi8(hi_t, _mm256_and_si256(x, nib)),
                      _mm256_shuffle_epi8(lo_t, _mm256_and_si256(_mm256_srli_epi16(x, 4), nib)));
  const __m256i m = _mm256_set1_epi64x(static_cast<long long>(L::mask));
  const __m256i a = _mm256_and_si256(x, m), b = _mm256_and_si256(_mm256_srli_epi64(x, L::sub), m);
  const __m256i four = _mm256_set1_epi64x(0xF);
  const __m256i f = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi64(x, Bits), four),
                                    _mm256_slli_epi64(_mm256_and_si256(_mm256_srli_epi64(x, L::sub + Bits), four), 4));
  diff = _mm256_or_si256(diff, _mm256_xor_si256(f, _mm256_set1_epi64x(0x11)));
  return _mm256_or_si256(_mm256_slli_epi64(a, L::up), _mm256_slli_epi64(b, L::up + 8 * L::ob));
}

// The groups g..stop-1, none of them at an F place, in vector steps of
// two (SSSE3) or four (AVX2) groups while they read and write inside the
// run; returns where they stopped. Their V U C F differences go into acc.
template <uint32_t Bits>
KX_SSSE3 std::size_t block302m_ssse3(uint8_t *out, const uint8_t *src, std::size_t g, std::size_t stop,
                                     std::size_t groups, uint64_t &acc) {
  constexpr uint32_t gb = smpte302m_group_bytes(Bits), ob = Bits == 16 ? 2 : 3;
  static constexpr control kGather = gather_groups(gb), kPack = pack_lanes(2 * ob);
  const __m128i gather = load_control(kGather), pack = load_control(kPack);
  const std::size_t in_end = groups * gb, out_end = groups * 2 * ob;
  __m128i vdiff = _mm_setzero_si128();
  for (; g + 2 <= stop && g * gb + 16 <= in_end && g * 2 * ob + 16 <= out_end; g += 2) {
    const __m128i w = step302m_128<Bits>(_mm_shuffle_epi8(load16(src + g * gb), gather), vdiff);
    store16(out + g * 2 * ob, _mm_shuffle_epi8(w, pack));
  }
  acc |= static_cast<uint64_t>(_mm_cvtsi128_si64(vdiff)) |
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(vdiff, vdiff)));
  return g;
}

template <uint32_t Bits>
KX_AVX2 std::size_t block302m_avx2(uint8_t *out, const uint8_t *src, std::size_t g, std::size_t stop,
                                   std::size_t groups, uint64_t &acc) {
  constexpr uint32_t gb = smpte302m_group_bytes(Bits), ob = Bits == 16 ? 2 : 3;
  static constexpr control kGather = gather_groups(gb), kPack = pack_lanes(2 * ob);
  const __m256i gather = _mm256_broadcastsi128_si256(load_control(kGather));
  const __m256i pack = _mm256_broadcastsi128_si256(load_control(kPack));
  const std::size_t in_end = groups * gb, out_end = groups * 2 * ob;
  __m256i vdiff = _mm256_setzero_si256();
  for (; g + 4 <= stop && g * gb + 2 * gb + 16 <= in_end && g * 2 * ob + 4 * ob + 16 <= out_end; g += 4) {
    const uint8_t *q = src + g * gb;
    const __m256i x = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(q)), load16(q + 2 * gb), 1);
    const __m256i w = _mm256_shuffle_epi8(step302m_256<Bits>(_mm256_shuffle_epi8(x, gather), vdiff), pack);
    store16(out + g * 2 * ob, _mm256_castsi256_si128(w));
    store16(out + g * 2 * ob + 4 * ob, _mm256_extracti128_si256(w, 1));
  }
  const __m128i d = _mm_or_si128(_mm256_castsi256_si128(vdiff), _mm256_extracti128_si256(vdiff, 1));
  acc |=
      static_cast<uint64_t>(_mm_cvtsi128_si64(d)) | static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(d, d)));
  return g;
}

// A run of groups: the groups at F places and the ends of the runs
// between them through the portable step, the rest through Block.
template <uint32_t Bits,
          std::size_t (*Block)(uint8_t *, const uint8_t *, std::size_t, std::size_t, std::size_t, uint64_t &)>
bool unpack_302m_vector(uint8_t *out, const uint8_t *src, std::size_t groups, std::size_t place) {
  constexpr uint32_t gb = smpte302m_group_bytes(Bits), ob = Bits == 16 ? 2 : 3;
  uint64_t acc = 0;
  uint32_t diff = 0;
  std::size_t g = 0;
  while (g < groups) {
    const std::size_t phase = (place + g) % kAes3BlockLength;
    if (phase == 0) {
      diff |= detail::unpack_302m_group<Bits>(out + g * 2 * ob, src + g * gb, true);
      ++g;
      continue;
    }
    const std::size_t stop = std::min(groups, g + (kAes3BlockLength - phase));
    g = Block(out, src, g, stop, groups, acc);
    for (; g < stop; ++g) diff |= detail::unpack_302m_group<Bits>(out + g * 2 * ob, src + g * gb, false);
  }
  return diff == 0 && acc == 0;
}

// Big-endian samples of W bytes, 16 / W of them per 16 bytes.
template <uint32_t W> KX_SSSE3 void swap_samples_ssse3(uint8_t *out, const uint8_t *src, std::size_t samples) {
  static constexpr control kRev = reverse_samples(W);
  constexpr std::size_t per = 16 / W * W;
  const __m128i rev = load_control(kRev);
  const std::size_t bytes = samples * W;
  std::size_t i = 0;
  for (; i + 16 <= bytes; i += per) store16(out + i, _mm_shuffle_epi8(load16(src + i), rev));
  for (; i < bytes; i += W)
    for (uint32_t b = 0; b < W; ++b) out[i + b] = src[i + (W - 1 - b)];
}

template <uint32_t W> KX_AVX2 void swap_samples_avx2(uint8_t *out, const uint8_t *src, std::size_t samples) {
  static constexpr control kRev = reverse_samples(W);
  constexpr std::size_t per = 16 / W * W;
  const __m256i rev = _mm256_broadcastsi128_si256(load_control(kRev));
  const std::size_t bytes = samples * W;
  std::size_t i = 0;
  for (; i + per + 16 <= bytes; i += 2 * per) {
    const __m256i x = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(src + i)), load16(src + i + per), 1);
    const __m256i y = _mm256_shuffle_epi8(x, rev);
    store16(out + i, _mm256_castsi256_si128(y));
    store16(out + i + per, _mm256_extracti128_si256(y, 1));
  }
  for (; i + 16 <= bytes; i += per) store16(out + i, _mm_shuffle_epi8(load16(src + i), _mm256_castsi256_si128(rev)));
  for (; i < bytes; i += W)
    for (uint32_t b = 0; b < W; ++b) out[i + b] = src[i + (W - 1 - b)];
}

} // namespace

unpack_302m_fn unpack_302m_kernel(uint32_t bits, kernel_level level) {
  if (level >= kernel_level::avx2)
    return bits == 16   ? unpack_302m_vector<16, block302m_avx2<16>>
           : bits == 20 ? unpack_302m_vector<20, block302m_avx2<20>>
                        : unpack_302m_vector<24, block302m_avx2<24>>;
  if (level >= kernel_level::ssse3)
    return bits == 16   ? unpack_302m_vector<16, block302m_ssse3<16>>
           : bits == 20 ? unpack_302m_vector<20, block302m_ssse3<20>>
                        : unpack_302m_vector<24, block302m_ssse3<24>>;
  return nullptr;
}

swap_samples_fn swap_samples_kernel(uint32_t width, kernel_level level) {
  if (level >= kernel_level::avx2) return width == 2 ? swap_samples_avx2<2> : swap_samples_avx2<3>;
  if (level >= kernel_level::ssse3) return width == 2 ? swap_samples_ssse3<2> : swap_samples_ssse3<3>;
  return nullptr;
}
#else
unpack_302m_fn unpack_302m_kernel(uint32_t, kernel_level) { return nullptr; }
swap_samples_fn swap_samples_kernel(uint32_t, kernel_level) { return nullptr; }
#endif

} // namespace kxenc::read::x86
