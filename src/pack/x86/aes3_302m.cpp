// SMPTE 302M with byte shuffles on 4-bit groups. Every output byte of a
// group is two nibbles of the group's bit string, each bit-reversed: the
// high one is nibble 2j of the subframes' bits taken least significant bit
// first, the low one nibble 2j + 1 (aes3_302m.cpp). Those nibbles are the
// input's nibbles or the V, U, C, F nibble. So the input bytes are split
// into their low and high nibbles, two shuffles place each output byte's
// two nibbles, two 16-entry tables reverse them, and the V bits are a
// constant; the F bit of the first group of each run of 192 is set after.
//
// One 16-byte lane takes 12 input bytes: three groups at 16 bits (15 output
// bytes), two at 20 (12) and 24 bits (14). AVX2 runs two lanes at once.
#include "pack/x86/simd.h"

#ifdef KX_X86_KERNELS

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "pack/aes3.h"
#include "pack/backends.h"

namespace kxpcm::x86 {
namespace {

// Shuffle controls and constants of one lane, for one width and byte order.
struct lane_302m {
  std::array<uint8_t, 16> high_from_low, high_from_high, low_from_low, low_from_high, v_bits;
  uint32_t groups = 0, in_bytes = 0, out_bytes = 0; // per lane
  uint32_t group_bytes = 0, f_byte = 0;             // output bytes of a group; F's byte in it
  uint8_t f_bit = 0;
};

constexpr unsigned reverse4(unsigned n) { return (n & 1) << 3 | (n & 2) << 1 | (n & 4) >> 1 | (n & 8) >> 3; }

template <unsigned Bits, bool BigEndian>
constexpr lane_302m make_lane() {
  constexpr unsigned kWidth = Bits == 16 ? 2 : 3;
  constexpr unsigned kWordNibbles = Bits / 4;         // nibbles of the audio word
  constexpr unsigned kSubframeNibbles = kWordNibbles + 1; // and V U C F
  constexpr unsigned kDropped = Bits == 20 ? 1 : 0;   // a 20-bit word drops the sample's low nibble
  lane_302m l{};
  l.group_bytes = kSubframeNibbles; // two subframes of as many nibbles
  l.groups = Bits == 16 ? 3 : 2;
  l.in_bytes = l.groups * 2 * kWidth;
  l.out_bytes = l.groups * l.group_bytes;
  l.f_byte = kWordNibbles / 2;
  l.f_bit = static_cast<uint8_t>(kWordNibbles % 2 == 0 ? reverse4(8) << 4 : reverse4(8));
  for (unsigned j = 0; j < 16; ++j) {
    l.high_from_low[j] = l.high_from_high[j] = l.low_from_low[j] = l.low_from_high[j] = 0x80;
    l.v_bits[j] = 0;
  }
  for (unsigned g = 0; g < l.groups; ++g)
    for (unsigned q = 0; q < 2 * kSubframeNibbles; ++q) {
      const unsigned j = g * l.group_bytes + q / 2; // output byte of nibble q
      const bool high = q % 2 == 0;
      const unsigned f = q / kSubframeNibbles, r = q % kSubframeNibbles;
      if (r == kWordNibbles) { // V = 1, U = C = 0, F later
        l.v_bits[j] |= static_cast<uint8_t>(high ? reverse4(1) << 4 : reverse4(1));
        continue;
      }
      const unsigned nibble = r + kDropped;           // of the sample, least significant first
      const unsigned b = nibble / 2;                  // its byte, least significant first
      const unsigned in = g * 2 * kWidth + f * kWidth + (BigEndian ? kWidth - 1 - b : b);
      auto &from_low = high ? l.high_from_low : l.low_from_low;
      auto &from_high = high ? l.high_from_high : l.low_from_high;
      (nibble % 2 == 0 ? from_low : from_high)[j] = static_cast<uint8_t>(in);
    }
  return l;
}

template <unsigned Bits, bool BigEndian>
constexpr lane_302m kLane = make_lane<Bits, BigEndian>();

using x86::load16;
KX_SSSE3 inline __m128i load16(const std::array<uint8_t, 16> &a) { return load16(a.data()); }

KX_SSSE3 inline __m128i reverse4_table() { return _mm_setr_epi8(0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15); }
KX_SSSE3 inline __m128i reverse4_high_table() {
  return _mm_setr_epi8(0, -128, 64, -64, 32, -96, 96, -32, 16, -112, 80, -48, 48, -80, 112, -16);
}

// The F bits of the groups [0, groups) of a stretch starting at `place`.
inline void set_f_bits(uint8_t *dst, size_t groups, uint32_t place, const lane_302m &l) {
  for (size_t g = place == 0 ? 0 : kAes3BlockLength - place; g < groups; g += kAes3BlockLength)
    dst[g * l.group_bytes + l.f_byte] |= l.f_bit;
}

// The groups from `done` on, by the portable kernel: the groups of a call
// are one run of channel pairs, so it takes them as periods of one pair.
inline void finish(uint8_t *dst, const uint8_t *src, size_t groups, const kernel_params &p, size_t done,
                   const lane_302m &l) {
  if (done == groups) return;
  kernel_params rest = p;
  rest.channels = 2;
  rest.phase = static_cast<uint32_t>((p.phase + done) % kAes3BlockLength);
  kxpcm::aes3_302m_kernel(rest, kernel_level::scalar)(dst + done * l.group_bytes, src + done * (l.in_bytes / l.groups),
                                               static_cast<uint32_t>(groups - done), rest);
}

// One lane: 12 input bytes at the bottom of x to its output bytes.
struct controls_ssse3 {
  __m128i hl, hh, ll, lh, v, rev, rev_high, nib;
};

template <unsigned Bits, bool BigEndian>
KX_SSSE3 inline controls_ssse3 controls() {
  constexpr const lane_302m &l = kLane<Bits, BigEndian>;
  return {load16(l.high_from_low), load16(l.high_from_high), load16(l.low_from_low), load16(l.low_from_high),
          load16(l.v_bits),        reverse4_table(),         reverse4_high_table(),  _mm_set1_epi8(0x0F)};
}

KX_SSSE3 inline __m128i lane_ssse3(__m128i x, const controls_ssse3 &c) {
  const __m128i lo = _mm_and_si128(x, c.nib), hi = _mm_and_si128(_mm_srli_epi16(x, 4), c.nib);
  const __m128i h = _mm_or_si128(_mm_shuffle_epi8(lo, c.hl), _mm_shuffle_epi8(hi, c.hh));
  const __m128i w = _mm_or_si128(_mm_shuffle_epi8(lo, c.ll), _mm_shuffle_epi8(hi, c.lh));
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(c.rev_high, h), _mm_shuffle_epi8(c.rev, w)), c.v);
}

KX_AVX2 inline __m256i wide(__m128i x) { return _mm256_broadcastsi128_si256(x); }

KX_AVX2 inline __m256i lane_avx2(__m256i x, const controls_ssse3 &c) {
  const __m256i nib = wide(c.nib);
  const __m256i lo = _mm256_and_si256(x, nib), hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), nib);
  const __m256i h = _mm256_or_si256(_mm256_shuffle_epi8(lo, wide(c.hl)), _mm256_shuffle_epi8(hi, wide(c.hh)));
  const __m256i w = _mm256_or_si256(_mm256_shuffle_epi8(lo, wide(c.ll)), _mm256_shuffle_epi8(hi, wide(c.lh)));
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_shuffle_epi8(wide(c.rev_high), h), _mm256_shuffle_epi8(wide(c.rev), w)), wide(c.v));
}

// Groups of a call: one per channel pair and sample period.
inline size_t groups_of(uint32_t periods, const kernel_params &p) { return size_t{periods} * pairs_of(p.channels); }

// A lane reads 16 bytes and writes 16 bytes: at least one group must
// follow the lane's groups within the call.
template <unsigned Bits, bool BigEndian>
KX_SSSE3 void pack_ssse3(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  constexpr const lane_302m &l = kLane<Bits, BigEndian>;
  const size_t groups = groups_of(periods, p);
  size_t g = 0;
  for (const controls_ssse3 c = controls<Bits, BigEndian>(); g + l.groups + 1 <= groups; g += l.groups)
    store16(dst + g * l.group_bytes, lane_ssse3(load16(src + g / l.groups * l.in_bytes), c));
  set_f_bits(dst, g, p.phase % kAes3BlockLength, l);
  finish(dst, src, groups, p, g, l);
}

template <unsigned Bits, bool BigEndian>
KX_AVX2 void pack_avx2(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  constexpr const lane_302m &l = kLane<Bits, BigEndian>;
  const size_t groups = groups_of(periods, p);
  const controls_ssse3 c = controls<Bits, BigEndian>();
  size_t g = 0;
  const uint8_t *in = src;
  uint8_t *out = dst;
  // Two lanes a step, the second stored after the first over its last bytes.
  for (; g + 2 * l.groups + 1 <= groups; g += 2 * l.groups, in += 2 * l.in_bytes, out += 2 * l.out_bytes) {
    // two broadcast loads and a blend: no lane-crossing shuffle
    const __m256i x = _mm256_blend_epi32(_mm256_broadcastsi128_si256(load16(in)),
                                         _mm256_broadcastsi128_si256(load16(in + l.in_bytes)), 0xF0);
    const __m256i y = lane_avx2(x, c);
    store16(out, _mm256_castsi256_si128(y));
    store16(out + l.out_bytes, _mm256_extracti128_si256(y, 1));
  }
  for (; g + l.groups + 1 <= groups; g += l.groups, in += l.in_bytes, out += l.out_bytes)
    store16(out, lane_ssse3(load16(in), c));
  set_f_bits(dst, g, p.phase % kAes3BlockLength, l);
  finish(dst, src, groups, p, g, l);
}

} // namespace

kernel_fn aes3_302m_kernel(const kernel_params &p, kernel_level level) {
  if (level < kernel_level::ssse3) return nullptr;
  const bool avx2 = level >= kernel_level::avx2;
  switch (p.bits) {
  case 16:
    return p.big_endian ? (avx2 ? pack_avx2<16, true> : pack_ssse3<16, true>)
                        : (avx2 ? pack_avx2<16, false> : pack_ssse3<16, false>);
  case 20:
    return p.big_endian ? (avx2 ? pack_avx2<20, true> : pack_ssse3<20, true>)
                        : (avx2 ? pack_avx2<20, false> : pack_ssse3<20, false>);
  default:
    return p.big_endian ? (avx2 ? pack_avx2<24, true> : pack_ssse3<24, true>)
                        : (avx2 ? pack_avx2<24, false> : pack_ssse3<24, false>);
  }
}

} // namespace kxpcm::x86

#endif
