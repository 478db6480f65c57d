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

// ---------------------------------------------------------------------------
// AVX-512: eight groups a step, one per 64-bit lane
// ---------------------------------------------------------------------------

// A group's bit string, read as a 64-bit word G with bit t of the string at
// bit t, is w0 | VUCF0 << B | w1 << (B + 4) | VUCF1 << (2B + 4) (B audio
// bits); its output byte k is byte k of G with its bits reversed.
struct step_302m {
  std::array<uint8_t, 64> place; // input byte of each byte of the eight words
  std::array<uint8_t, 64> pack;  // byte of the eight words of each output byte
  uint64_t from_input = 0;       // bytes that place takes from the input; the others take v_bytes
  uint64_t v_bytes = 0;          // of a word: the bytes whose low nibble carries V once placed
  uint64_t kept = 0;             // of a word: the bits taken from the first operand of the select
  uint64_t v_bits = 0;           // 20 bits: the V bits the select takes from the constant
  uint32_t in_bytes = 0, out_bytes = 0; // per step
  uint32_t lead = 0; // groups that must remain for full 64-byte loads and stores
};

template <unsigned Bits, bool BigEndian>
constexpr step_302m make_step() {
  constexpr unsigned kWidth = Bits == 16 ? 2 : 3;
  constexpr unsigned kGroupBytes = (Bits + 4) / 4;
  constexpr unsigned kGroups = 8;
  step_302m s{};
  s.in_bytes = kGroups * 2 * kWidth;
  s.out_bytes = kGroups * kGroupBytes;
  const unsigned for_load = (64 + 2 * kWidth - 1) / (2 * kWidth), for_store = (64 + kGroupBytes - 1) / kGroupBytes;
  s.lead = for_load > for_store ? (for_load > kGroups ? for_load : kGroups) : (for_store > kGroups ? for_store : kGroups);
  for (unsigned j = 0; j < 64; ++j) s.place[j] = s.pack[j] = 0;
  // 16 and 24 bits: s0 at bytes 0.., 0x01 after it, s1, 0x01 after it. The
  // word shifted right 4 has s1 at bit B + 4 and the second 0x01 as V1 at
  // 2B + 4; the unshifted word gives bits 0..B + 3, s0 and V0.
  // 20 bits: s0 at bytes 0..2, s1 at 3..5, 0x01 at 6. Shifted right 4, it
  // is w0 at 0, s1's dropped nibble at 20, w1 at 24 and V1 at 44; the
  // dropped nibble gives way to V0 from a constant.
  constexpr unsigned kSecond = Bits == 20 ? kWidth : kWidth + 1; // s1's first byte in the word
  constexpr unsigned kV = Bits == 20 ? 2 * kWidth : 2 * kWidth + 1;
  for (unsigned q = 0; q < kGroups; ++q)
    for (unsigned f = 0; f < 2; ++f)
      for (unsigned j = 0; j < kWidth; ++j) {
        const unsigned at = 8 * q + (f == 0 ? 0 : kSecond) + j;
        s.place[at] = static_cast<uint8_t>(q * 2 * kWidth + f * kWidth + (BigEndian ? kWidth - 1 - j : j));
        s.from_input |= uint64_t{1} << at;
      }
  s.v_bytes = uint64_t{1} << 8 * kV;
  if (Bits != 20) s.v_bytes |= uint64_t{1} << 8 * kWidth;
  s.kept = Bits == 20 ? ~(uint64_t{0xF} << Bits) : (uint64_t{1} << (Bits + 4)) - 1;
  s.v_bits = Bits == 20 ? uint64_t{1} << Bits : 0;
  for (unsigned m = 0; m < s.out_bytes; ++m) s.pack[m] = static_cast<uint8_t>(m / kGroupBytes * 8 + m % kGroupBytes);
  return s;
}

template <unsigned Bits, bool BigEndian>
constexpr step_302m kStep = make_step<Bits, BigEndian>();

struct controls_avx512 {
  __m512i place, pack, v_bytes, kept, v_bits, reverse;
  __mmask64 from_input;
};

template <unsigned Bits, bool BigEndian>
KX_AVX512 inline controls_avx512 controls512() {
  constexpr const step_302m &s = kStep<Bits, BigEndian>;
  return {load64(s.place.data()),
          load64(s.pack.data()),
          _mm512_set1_epi64(static_cast<long long>(s.v_bytes)),
          _mm512_set1_epi64(static_cast<long long>(s.kept)),
          _mm512_set1_epi64(static_cast<long long>(s.v_bits)),
          _mm512_set1_epi64(0x8040201008040201), // each byte's bits reversed
          s.from_input};
}

// A full byte permute and 64-bit shift, written with an all-ones zeroing
// mask (the same instructions): g++ 12 warns of the unset pass-through
// register of the unmasked intrinsics.
KX_AVX512 inline __m512i permute_bytes(__m512i index, __m512i x) {
  return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, index, x);
}
KX_AVX512 inline __m512i shift_right4(__m512i x) { return _mm512_maskz_srli_epi64(0xFF, x, 4); }

// The output bytes of the eight groups whose input starts x, at the bottom.
template <unsigned Bits>
KX_AVX512 inline __m512i step_avx512(__m512i x, const controls_avx512 &c) {
  constexpr int kSelect = 0xCA; // a ? b : c, bit by bit
  const __m512i w = _mm512_mask_permutexvar_epi8(c.v_bytes, c.from_input, c.place, x);
  const __m512i shifted = shift_right4(w);
  const __m512i g = Bits == 20 ? _mm512_ternarylogic_epi64(c.kept, shifted, c.v_bits, kSelect)
                               : _mm512_ternarylogic_epi64(c.kept, w, shifted, kSelect);
  return permute_bytes(c.pack, _mm512_gf2p8affine_epi64_epi8(g, c.reverse, 0));
}

// Full 64-byte loads and stores while `lead` groups remain (a store's bytes
// beyond its groups the next step overwrites), then steps of exactly the
// groups' bytes; the F bits after.
template <unsigned Bits, bool BigEndian>
KX_AVX512 void pack_avx512(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  constexpr const step_302m &s = kStep<Bits, BigEndian>;
  constexpr uint32_t kInGroup = s.in_bytes / 8, kOutGroup = s.out_bytes / 8;
  const size_t groups = groups_of(periods, p);
  const controls_avx512 c = controls512<Bits, BigEndian>();
  size_t g = 0;
  const uint8_t *in = src;
  uint8_t *out = dst;
  for (; g + 8 + s.lead <= groups; g += 16, in += 2 * s.in_bytes, out += 2 * s.out_bytes) {
    const __m512i a = step_avx512<Bits>(load64(in), c);
    const __m512i b = step_avx512<Bits>(load64(in + s.in_bytes), c);
    store64(out, a);
    store64(out + s.out_bytes, b);
  }
  for (; g + s.lead <= groups; g += 8, in += s.in_bytes, out += s.out_bytes)
    store64(out, step_avx512<Bits>(load64(in), c));
  for (; g < groups; g += 8, in += s.in_bytes, out += s.out_bytes) {
    const size_t n = groups - g < 8 ? groups - g : 8;
    store_first(out, step_avx512<Bits>(load_first(in, n * kInGroup), c), n * kOutGroup);
  }
  set_f_bits(dst, groups, p.phase % kAes3BlockLength, kLane<Bits, BigEndian>);
}

// The best kernel of a layout at or below the level.
template <unsigned Bits, bool BigEndian>
kernel_fn pick(kernel_level level) {
  if (level >= kernel_level::avx512) return pack_avx512<Bits, BigEndian>;
  if (level >= kernel_level::avx2) return pack_avx2<Bits, BigEndian>;
  return pack_ssse3<Bits, BigEndian>;
}

} // namespace

kernel_fn aes3_302m_kernel(const kernel_params &p, kernel_level level) {
  if (level < kernel_level::ssse3) return nullptr;
  switch (p.bits) {
  case 16: return p.big_endian ? pick<16, true>(level) : pick<16, false>(level);
  case 20: return p.big_endian ? pick<20, true>(level) : pick<20, false>(level);
  default: return p.big_endian ? pick<24, true>(level) : pick<24, false>(level);
  }
}

} // namespace kxpcm::x86

#endif
