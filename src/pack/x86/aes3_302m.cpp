// SMPTE 302M, vectorised. Read a group's bit string as a 64-bit word G
// with bit t of the string at bit t: G = w0 | VUCF0 << B | w1 << (B + 4) |
// VUCF1 << (2B + 4), B the audio bits (aes3_302m.cpp), and output byte k of
// the group is byte k of G with its bits reversed. Every nibble of G is a
// nibble of the input or a V U C F nibble, so each output byte is two input
// nibbles (or one and V U C F), each bit-reversed.
//
// SSSE3 and AVX2: byte shuffles on 4-bit groups. The input bytes are split
// into their low and high nibbles, two shuffles place each output byte's
// two nibbles, two 16-entry tables reverse them, and the V bits are a
// constant. One 16-byte lane takes 12 input bytes: three groups at 16 bits
// (15 output bytes), two at 20 (12) and 24 bits (14). AVX2 runs two lanes
// at once.
//
// AVX-512 (VBMI, GFNI): the groups one after the other are one stream of
// nibbles, and 64 groups fill 5, 6 or 7 whole registers of output, each
// register with constants of its own (see "dense" below):
//   16, 24 bits  a byte permute gathers each 64-bit lane's input bytes (in
//                little-endian order), vpmultishiftqb takes each output
//                byte as the 8 bits at its nibble offset in the lane, a bit
//                select puts in V U C F, GFNI reverses each byte's bits;
//   20 bits      (little-endian) the output is the input moved down one
//                nibble: two GFNI maps of the input and of the input one
//                byte on, each reversing one nibble into its place, and a
//                three-way OR with the V bits;
// 4 or 3 instructions and one full store for 64 output bytes; the last
// blocks of a call with loads and stores of exactly their bytes. At 20 bits
// big-endian the input does not come in that order: eight groups a step
// instead, one group per 64-bit lane (a byte permute placing s0 and s1, a
// shift by 4 and a bit select with V making G, GFNI, a permute packing the
// groups' bytes).
//
// The F bit of the first group of each run of 192 is set after.
#include "pack/x86/simd.h"

#ifdef KX_X86_KERNELS

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "format/aes3.h"
#include "pack/backends.h"

namespace kxenc::x86 {
namespace {

// Shuffle controls and constants of one lane, for one width and byte order.
struct lane_302m {
  std::array<uint8_t, 16> high_from_low, high_from_high, low_from_low, low_from_high, v_bits;
  uint32_t groups = 0, in_bytes = 0, out_bytes = 0; // per lane
  uint32_t group_bytes = 0, f_byte = 0;             // output bytes of a group; F's byte in it
  uint8_t f_bit = 0;
};

constexpr unsigned reverse4(unsigned n) { return (n & 1) << 3 | (n & 2) << 1 | (n & 4) >> 1 | (n & 8) >> 3; }

template <unsigned Bits, bool BigEndian> constexpr lane_302m make_lane() {
  constexpr unsigned kWidth = Bits == 16 ? 2 : 3;
  constexpr unsigned kWordNibbles = Bits / 4;             // nibbles of the audio word
  constexpr unsigned kSubframeNibbles = kWordNibbles + 1; // and V U C F
  constexpr unsigned kDropped = Bits == 20 ? 1 : 0;       // a 20-bit word drops the sample's low nibble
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
      const unsigned nibble = r + kDropped; // of the sample, least significant first
      const unsigned b = nibble / 2;        // its byte, least significant first
      const unsigned in = g * 2 * kWidth + f * kWidth + (BigEndian ? kWidth - 1 - b : b);
      auto &from_low = high ? l.high_from_low : l.low_from_low;
      auto &from_high = high ? l.high_from_high : l.low_from_high;
      (nibble % 2 == 0 ? from_low : from_high)[j] = static_cast<uint8_t>(in);
    }
  return l;
}

template <unsigned Bits, bool BigEndian> constexpr lane_302m kLane = make_lane<Bits, BigEndian>();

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
  kxenc::aes3_302m_kernel(rest, kernel_level::scalar)(dst + done * l.group_bytes, src + done * (l.in_bytes / l.groups),
                                                      static_cast<uint32_t>(groups - done), rest);
}

// One lane: 12 input bytes at the bottom of x to its output bytes.
struct controls_ssse3 {
  __m128i hl, hh, ll, lh, v, rev, rev_high, nib;
};

template <unsigned Bits, bool BigEndian> KX_SSSE3 inline controls_ssse3 controls() {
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
  return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(wide(c.rev_high), h), _mm256_shuffle_epi8(wide(c.rev), w)),
                         wide(c.v));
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
// AVX-512, 20 bits big-endian: eight groups a step, one per 64-bit lane
// ---------------------------------------------------------------------------

// A byte permute puts each channel pair's samples in their 64-bit lane, s0
// at bytes 0..2 and s1 at 3..5, least significant byte first. Shifted right
// 4 the lane is w0 at bit 0, s1's dropped nibble at 20 and w1 at 24: a bit
// select puts V U C F at 20 and 44 in place of the dropped nibble and the
// bits above, GFNI reverses each byte's bits, and a second permute packs
// the eight groups' 6 bytes.
struct step_302m {
  std::array<uint8_t, 64> place{};      // input byte of each byte of the eight lanes
  std::array<uint8_t, 64> pack{};       // byte of the eight lanes of each output byte
  uint64_t kept = 0;                    // of a lane: the bits the select takes from the shifted lane
  uint64_t v_bits = 0;                  // of a lane: the V bits, where the select takes the constant
  uint32_t in_bytes = 0, out_bytes = 0; // per step
  uint32_t lead = 0;                    // groups that must remain for full 64-byte loads and stores
};

template <bool BigEndian> constexpr step_302m make_step() {
  constexpr unsigned kWidth = 3, kGroupBytes = 6, kGroups = 8;
  step_302m s{};
  s.in_bytes = kGroups * 2 * kWidth;
  s.out_bytes = kGroups * kGroupBytes;
  s.lead = (64 + kGroupBytes - 1) / kGroupBytes; // 11 groups: 66 bytes in and out
  for (unsigned q = 0; q < kGroups; ++q)
    for (unsigned j = 0; j < 2 * kWidth; ++j) {
      const unsigned f = j / kWidth, b = j % kWidth;
      s.place[8 * q + j] = static_cast<uint8_t>(q * 2 * kWidth + f * kWidth + (BigEndian ? kWidth - 1 - b : b));
    }
  s.kept = ((uint64_t{1} << 44) - 1) & ~(uint64_t{0xF} << 20);
  s.v_bits = uint64_t{1} << 20 | uint64_t{1} << 44;
  for (unsigned m = 0; m < s.out_bytes; ++m) s.pack[m] = static_cast<uint8_t>(m / kGroupBytes * 8 + m % kGroupBytes);
  return s;
}

template <bool BigEndian> constexpr step_302m kStep = make_step<BigEndian>();

// The GFNI affine matrix that reverses the bits of each byte.
constexpr long long kReverseBits = 0x8040201008040201;

struct controls_avx512 {
  __m512i place, pack, kept, v_bits, reverse;
};

template <bool BigEndian> KX_AVX512 inline controls_avx512 controls512() {
  constexpr const step_302m &s = kStep<BigEndian>;
  return {load64(s.place.data()), load64(s.pack.data()), _mm512_set1_epi64(static_cast<long long>(s.kept)),
          _mm512_set1_epi64(static_cast<long long>(s.v_bits)), _mm512_set1_epi64(kReverseBits)};
}

// The output bytes of the eight groups whose input starts x, at the bottom.
KX_AVX512 inline __m512i step_avx512(__m512i x, const controls_avx512 &c) {
  constexpr int kSelect = 0xCA; // a ? b : c, bit by bit
  const __m512i g = _mm512_ternarylogic_epi64(c.kept, shr64(permute_bytes(c.place, x), 4), c.v_bits, kSelect);
  return permute_bytes(c.pack, _mm512_gf2p8affine_epi64_epi8(g, c.reverse, 0));
}

// ---------------------------------------------------------------------------
// AVX-512, dense: 64 output bytes a register, 64 groups a block
// ---------------------------------------------------------------------------

// The groups' bit strings one after the other are a stream of nibbles:
// nibble 2m of the stream is the low nibble of G byte m (before the bit
// reversal), 2m + 1 its high one. Each is a nibble of the input or a V U C F
// nibble. Read the input as the little-endian stream of its samples (sample
// s, bit i at bit 8 x width x s + i): the audio nibbles of the output are
// that stream's nibbles in order, with the V U C F nibbles put between the
// subframes (16 and 24 bits), or put in place of each sample's dropped low
// nibble (20 bits, whose stream is the input's moved down by one nibble).
// 64 groups fill a whole number of registers (5, 6 or 7), so each register
// of a block has constants of its own.
//
// 16 and 24 bits: the 8 output bytes of a 64-bit lane need at most 8 bytes
// of the stream. A byte permute gathers them into the lane (and undoes a
// big-endian byte order), vpmultishiftqb takes each output byte as the 8
// bits at its nibble offset in the lane, a bit select puts in V U C F and
// GFNI reverses each byte's bits.
//
// 20 bits, little-endian: output byte m is the high nibble of input byte m
// and the low nibble of byte m + 1. Two GFNI affine maps of the input and of
// the input one byte on, each reversing one nibble into its place, are
// joined with the V bits by one three-way OR; the byte m + 1 of a V U C F
// nibble is not loaded, so neither load reaches past the block. (A 20-bit
// lane spans 9 input bytes, too many for vpmultishiftqb; big-endian input
// would have to be gathered from 65 bytes for some registers: the
// eight-group steps take it.)
struct dense_register {
  std::array<uint8_t, 64> index{}, control{}, keep{}, v{};
  uint32_t load = 0;       // of the register's input, from the block's start
  uint64_t next_bytes = 0; // 20 bits: the bytes of the input one byte on that are loaded
};

struct dense_302m {
  std::array<dense_register, 7> regs{};
  uint32_t registers = 0, groups = 64, in_bytes = 0, out_bytes = 0;
  uint32_t reach = 0; // input bytes from a block's start that its loads reach
  bool nibble_maps = false, ok = false;
};

constexpr uint8_t reverse8(unsigned b) { return static_cast<uint8_t>(reverse4(b & 15u) << 4 | reverse4(b >> 4)); }

template <unsigned Bits, bool BigEndian> constexpr dense_302m make_dense() {
  constexpr unsigned kWidth = Bits == 16 ? 2 : 3;
  constexpr unsigned kGroupBytes = (Bits + 4) / 4;
  constexpr unsigned kDropped = Bits == 20 ? 4 : 0;
  dense_302m d{};
  d.registers = kGroupBytes;
  d.in_bytes = d.groups * 2 * kWidth;
  d.out_bytes = d.groups * kGroupBytes;
  d.nibble_maps = Bits == 20;
  if (Bits == 20 && BigEndian) return d; // not ok: the eight-group steps
  // The stream bit of nibble h (0 low, 1 high) of output byte o, or -1 for
  // a V U C F nibble.
  auto stream_bit = [](unsigned o, unsigned h) -> int {
    const unsigned g = o / kGroupBytes, t = 8 * (o % kGroupBytes) + 4 * h;
    if (t < Bits) return static_cast<int>(8 * kWidth * (2 * g) + t + kDropped);
    if (t >= Bits + 4 && t < 2 * Bits + 4) return static_cast<int>(8 * kWidth * (2 * g + 1) + t - Bits - 4 + kDropped);
    return -1;
  };
  // The input byte of stream byte m.
  auto input_byte = [](unsigned m) { return m / kWidth * kWidth + (BigEndian ? kWidth - 1 - m % kWidth : m % kWidth); };
  d.ok = true;
  for (unsigned r = 0; r < d.registers; ++r) {
    dense_register &reg = d.regs[r];
    for (unsigned j = 0; j < 64; ++j) {
      const unsigned o = 64 * r + j;
      const int lo = stream_bit(o, 0), hi = stream_bit(o, 1);
      reg.keep[j] = static_cast<uint8_t>((lo >= 0 ? 0x0F : 0) | (hi >= 0 ? 0xF0 : 0));
      reg.v[j] = static_cast<uint8_t>(lo < 0 ? 0x01 : hi < 0 ? 0x10 : 0); // V at bit 0 of its nibble
    }
    if (Bits == 20) {
      // stream byte m is input byte m; V U C F sits in the high nibble
      reg.load = 64 * r;
      for (unsigned j = 0; j < 64; ++j) {
        if (reg.keep[j] == 0xFF) reg.next_bytes |= uint64_t{1} << j;
        reg.v[j] = reverse8(reg.v[j]); // joined after the reversal
      }
      continue;
    }
    unsigned base[8] = {};
    uint64_t used[8] = {}; // bytes of the lane that carry audio nibbles
    unsigned first = ~0u, last = 0;
    for (unsigned q = 0; q < 8; ++q) {
      int low = -1;
      for (unsigned j = 8 * q; j < 8 * q + 8; ++j)
        for (unsigned h = 0; h < 2; ++h) {
          const int b = stream_bit(64 * r + j, h);
          if (b >= 0 && (low < 0 || b < low)) low = b;
        }
      base[q] = static_cast<unsigned>(low) / 8;
      for (unsigned j = 8 * q; j < 8 * q + 8; ++j) {
        const int lo = stream_bit(64 * r + j, 0), hi = stream_bit(64 * r + j, 1);
        const int field = lo >= 0 ? lo : hi - 4; // a V U C F low nibble: the 4 bits below, replaced
        reg.control[j] = static_cast<uint8_t>((field - static_cast<int>(8 * base[q])) & 63);
        for (const int b : {lo, hi})
          if (b >= 0) {
            const unsigned at = static_cast<unsigned>(b) / 8 - base[q];
            if (at >= 8)
              d.ok = false;
            else
              used[q] |= uint64_t{1} << at;
          }
      }
      for (unsigned b = 0; b < 8; ++b)
        if ((used[q] >> b & 1u) != 0) {
          const unsigned in = input_byte(base[q] + b);
          first = in < first ? in : first;
          last = in > last ? in : last;
        }
    }
    reg.load = first;
    if (last - first >= 64) d.ok = false;
    for (unsigned q = 0; q < 8; ++q)
      for (unsigned b = 0; b < 8; ++b)
        reg.index[8 * q + b] = static_cast<uint8_t>((used[q] >> b & 1u) != 0 ? input_byte(base[q] + b) - first : 0);
  }
  for (unsigned r = 0; r < d.registers; ++r) {
    const uint32_t end = d.regs[r].load + 64;
    d.reach = end > d.reach ? end : d.reach;
  }
  return d;
}

template <unsigned Bits, bool BigEndian> constexpr dense_302m kDense = make_dense<Bits, BigEndian>();

static_assert(kDense<16, false>.ok && kDense<16, true>.ok && kDense<24, false>.ok && kDense<24, true>.ok &&
              kDense<20, false>.ok);

// One block: full 64-byte loads and stores, or (Last) loads of only the
// input's bytes before in_left and stores of only the output's before
// out_left. An output byte's audio nibbles are its own group's, so a group
// that is in the call has all its bytes loaded.
template <unsigned Bits, bool BigEndian, bool Last>
KX_AVX512 inline void dense_block(uint8_t *dst, const uint8_t *src, size_t in_left, size_t out_left) {
  constexpr const dense_302m &d = kDense<Bits, BigEndian>;
  for (unsigned r = 0; r < d.registers; ++r) {
    const dense_register &reg = d.regs[r];
    if (Last && 64 * r >= out_left) return; // a register's first group starts before 64 r + 1
    const uint8_t *in = src + reg.load;
    // the register's first group is in the call, so in is inside the input
    const size_t avail = Last ? in_left - reg.load : 65;
    __m512i out;
    if constexpr (d.nibble_maps) {
      // each byte's high nibble reversed into the high nibble; its low one
      // reversed into the low nibble
      const __m512i high_nibble = _mm512_set1_epi64(0x0000000080402010);
      const __m512i low_nibble = _mm512_set1_epi64(0x0804020100000000);
      const __mmask64 next = Last ? reg.next_bytes & first_bytes(avail - 1) : reg.next_bytes;
      const __m512i x = Last ? load_first(in, avail) : load64(in);
      const __m512i y = _mm512_maskz_loadu_epi8(next, in + 1);
      out = _mm512_ternarylogic_epi64(_mm512_gf2p8affine_epi64_epi8(x, high_nibble, 0),
                                      _mm512_gf2p8affine_epi64_epi8(y, low_nibble, 0), load64(reg.v.data()),
                                      0xFE); // a | b | c
    } else {
      const __m512i x = Last ? load_first(in, avail) : load64(in);
      const __m512i lanes = permute_bytes(load64(reg.index.data()), x);
      const __m512i fields = multishift_bytes(load64(reg.control.data()), lanes);
      constexpr int kKeepElseV = 0xE2; // b ? a : c, bit by bit
      const __m512i g8 = _mm512_ternarylogic_epi64(fields, load64(reg.keep.data()), load64(reg.v.data()), kKeepElseV);
      out = _mm512_gf2p8affine_epi64_epi8(g8, _mm512_set1_epi64(kReverseBits), 0);
    }
    if (Last)
      store_first(dst + 64 * r, out, out_left - 64 * r);
    else
      store64(dst + 64 * r, out);
  }
}

// Whole blocks while the loads of one stay inside the input, then the rest
// (at most two blocks) with exact loads and stores. Each output byte is
// written once.
template <unsigned Bits, bool BigEndian> KX_AVX512 void pack_dense(uint8_t *dst, const uint8_t *src, size_t groups) {
  constexpr const dense_302m &d = kDense<Bits, BigEndian>;
  constexpr uint32_t kInGroup = d.in_bytes / d.groups, kOutGroup = d.out_bytes / d.groups;
  size_t g = 0;
  for (; groups - g >= d.groups && (groups - g) * kInGroup >= d.reach;
       g += d.groups, src += d.in_bytes, dst += d.out_bytes)
    dense_block<Bits, BigEndian, false>(dst, src, 0, 0);
  for (; g < groups; g += d.groups, src += d.in_bytes, dst += d.out_bytes) {
    const size_t n = groups - g < d.groups ? groups - g : d.groups;
    dense_block<Bits, BigEndian, true>(dst, src, n * kInGroup, n * kOutGroup);
  }
}

// Eight-group steps: full 64-byte loads and stores while `lead` groups
// remain (a store's bytes beyond its groups the next step overwrites), then
// steps of exactly the groups' bytes.
template <bool BigEndian> KX_AVX512 void pack_steps(uint8_t *dst, const uint8_t *src, size_t groups) {
  constexpr const step_302m &s = kStep<BigEndian>;
  constexpr uint32_t kInGroup = s.in_bytes / 8, kOutGroup = s.out_bytes / 8;
  const controls_avx512 c = controls512<BigEndian>();
  size_t g = 0;
  const uint8_t *in = src;
  uint8_t *out = dst;
  for (; g + 8 + s.lead <= groups; g += 16, in += 2 * s.in_bytes, out += 2 * s.out_bytes) {
    const __m512i a = step_avx512(load64(in), c);
    const __m512i b = step_avx512(load64(in + s.in_bytes), c);
    store64(out, a);
    store64(out + s.out_bytes, b);
  }
  for (; g + s.lead <= groups; g += 8, in += s.in_bytes, out += s.out_bytes) store64(out, step_avx512(load64(in), c));
  for (; g < groups; g += 8, in += s.in_bytes, out += s.out_bytes) {
    const size_t n = groups - g < 8 ? groups - g : 8;
    store_first(out, step_avx512(load_first(in, n * kInGroup), c), n * kOutGroup);
  }
}

// Dense blocks where a lane's bytes fit it, eight-group steps at 20 bits
// big-endian; the F bits after.
template <unsigned Bits, bool BigEndian>
KX_AVX512 void pack_avx512(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  const size_t groups = groups_of(periods, p);
  if constexpr (kDense<Bits, BigEndian>.ok)
    pack_dense<Bits, BigEndian>(dst, src, groups);
  else
    pack_steps<BigEndian>(dst, src, groups);
  set_f_bits(dst, groups, p.phase % kAes3BlockLength, kLane<Bits, BigEndian>);
}

// The best kernel of a layout at or below the level.
template <unsigned Bits, bool BigEndian> kernel_fn pick(kernel_level level) {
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

} // namespace kxenc::x86

#endif
