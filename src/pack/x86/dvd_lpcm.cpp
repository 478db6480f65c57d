// DVD LPCM at 20 and 24 bits with byte shuffles. The 2 N samples of a pair
// of sample periods go four at a time (two for the last of an odd N): one
// shuffle of their 12 input bytes gives their 16-bit parts, H M each, in
// bytes 0..7 and their L bytes in bytes 8..11; the 16-bit parts go to the
// front of the pair's output and the L bytes (at 20 bits their upper
// nibbles, two to a byte) behind them. AVX2 takes two pairs at once. A
// shuffle reads 16 bytes; the last pairs, whose reads would cross the
// input's end, are read with loads of exactly their bytes.
//
// AVX-512 (VBMI) moves whole pairs of periods a step: as many as fill at
// most 64 output bytes, from one 64-byte input register or, where that
// takes half as many pairs again, from two (the second loaded to end where
// the step's input does; 20 bits at 4 and 6 channels). For 2 channels a
// step is 5 pairs (60 input bytes) at either width.
//   - One byte permute across the register(s) (vpermb, or vpermt2b over
//     two) puts every pair's H M bytes, sample by sample, at the front of
//     its output and its L bytes behind them: at 24 bits the whole output.
//     The byte order of the input is in the table, built at compile time
//     from the pair's layout.
//   - 20 bits: that permute puts the L byte of the earlier sample of each
//     two at the pair's nibble bytes, a second permute the later one's; the
//     second is shifted down 4 bits in 16-bit words (its bytes' upper
//     nibbles to their low ones) and a ternary-logic select with a
//     constant mask (0xF0 at nibble bytes, 0xFF at H M bytes) keeps the
//     earlier sample's upper nibble and the later one's beneath it.
//   - Steps are stored whole (64 bytes, the next step over the unused end),
//     while the loads and the store stay inside the input and the payload;
//     then with a store of exactly their bytes. The last step ends where
//     the input and the payload do, over pairs already written (the same
//     bytes again), with masked loads and a masked store of exactly its
//     bytes; a call of fewer pairs than a step is that step alone.
#include "pack/x86/simd.h"

#ifdef KX_X86_KERNELS

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "pack/backends.h"

namespace kxenc::x86 {
namespace {

template <bool BigEndian> KX_SSSE3 inline __m128i split_mask() {
  // H M of samples 0..3, then L of samples 0..3
  return BigEndian ? _mm_setr_epi8(0, 1, 3, 4, 6, 7, 9, 10, 2, 5, 8, 11, -128, -128, -128, -128)
                   : _mm_setr_epi8(2, 1, 5, 4, 8, 7, 11, 10, 0, 3, 6, 9, -128, -128, -128, -128);
}

KX_SSSE3 inline void store4(uint8_t *p, __m128i v) {
  const auto x = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
  std::memcpy(p, &x, 4);
}
KX_SSSE3 inline void store2(uint8_t *p, __m128i v) {
  const auto x = static_cast<uint16_t>(_mm_cvtsi128_si32(v));
  std::memcpy(p, &x, 2);
}

// 20 bits: of each pair of L bytes (a 16-bit word, the earlier low) the
// upper nibbles as one byte, the earlier high, in the word's low byte;
// then the words' low bytes packed.
KX_SSSE3 inline __m128i nibble_pairs(__m128i l) {
  const __m128i y = _mm_or_si128(_mm_and_si128(l, _mm_set1_epi16(0x00F0)), _mm_srli_epi16(l, 12));
  return _mm_packus_epi16(y, y);
}

// One pair of sample periods: its C = ceil(2 N / 4) shuffles v, the 16-bit
// parts in pairs of shuffles (16-byte stores), the L bytes of up to four
// shuffles gathered into one register (at 20 bits their nibble bytes).
struct pair_pieces {
  __m128i v[4];       // the shuffles: 16-bit parts in bytes 0..7, L in 8..11
  __m128i hm01, hm23; // the 16-bit parts of shuffles 0 and 1, 2 and 3
  __m128i low;        // L bytes of all 2 N samples in order; at 20 bits the N nibble bytes
};

template <unsigned Bits, unsigned N> KX_SSSE3 inline void store_pair(uint8_t *out, const pair_pieces &pc) {
  constexpr unsigned kSamples = 2 * N;
  // H M: 4 N bytes
  if constexpr (N == 1)
    store4(out, pc.v[0]);
  else if constexpr (N == 2)
    store8(out, pc.v[0]);
  else if constexpr (N == 3) {
    store8(out, pc.v[0]);
    store4(out + 8, pc.v[1]);
  } else {
    store16(out, pc.hm01);
    if constexpr (N == 5)
      store4(out + 16, pc.v[2]);
    else if constexpr (N == 6)
      store8(out + 16, pc.v[2]);
    else if constexpr (N == 7) {
      store8(out + 16, pc.v[2]);
      store4(out + 24, pc.v[3]);
    } else if constexpr (N == 8)
      store16(out + 16, pc.hm23);
  }
  uint8_t *low = out + 4 * N;
  const __m128i l = pc.low;
  if constexpr (Bits == 24) {
    if constexpr (kSamples == 16)
      store16(low, l);
    else if constexpr (kSamples >= 8) {
      store8(low, l);
      if constexpr (kSamples == 14) {
        store4(low + 8, _mm_srli_si128(l, 8));
        store2(low + 12, _mm_srli_si128(l, 12));
      } else if constexpr (kSamples == 12)
        store4(low + 8, _mm_srli_si128(l, 8));
      else if constexpr (kSamples == 10)
        store2(low + 8, _mm_srli_si128(l, 8));
    } else if constexpr (kSamples >= 4) {
      store4(low, l);
      if constexpr (kSamples == 6) store2(low + 4, _mm_srli_si128(l, 4));
    } else {
      store2(low, l);
    }
  } else {
    if constexpr (N == 8)
      store8(low, l);
    else if constexpr (N >= 4) {
      store4(low, l);
      if constexpr (N == 7) {
        store2(low + 4, _mm_srli_si128(l, 4));
        low[6] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(l, 6)));
      } else if constexpr (N == 6)
        store2(low + 4, _mm_srli_si128(l, 4));
      else if constexpr (N == 5)
        low[4] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(l, 4)));
    } else if constexpr (N >= 2) {
      store2(low, l);
      if constexpr (N == 3) low[2] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(l, 2)));
    } else {
      low[0] = static_cast<uint8_t>(_mm_cvtsi128_si32(l));
    }
  }
}

// The 12 bytes of four samples (6 of two) with loads of exactly those bytes.
KX_SSSE3 inline __m128i load12(const uint8_t *p) {
  uint32_t b;
  std::memcpy(&b, p + 8, 4);
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                            _mm_cvtsi32_si128(static_cast<int>(b)));
}
KX_SSSE3 inline __m128i load6(const uint8_t *p) {
  uint32_t a;
  uint16_t b;
  std::memcpy(&a, p, 4);
  std::memcpy(&b, p + 4, 2);
  return _mm_insert_epi16(_mm_cvtsi32_si128(static_cast<int>(a)), b, 2);
}

// Exact: the pair's reads stay within its 6 N bytes (for the last pairs of
// a call, whose 16-byte reads would cross the input's end).
template <unsigned Bits, bool BigEndian, unsigned N, bool Exact = false>
KX_SSSE3 inline void pair_ssse3(uint8_t *out, const uint8_t *in, __m128i m) {
  constexpr unsigned kChunks = (2 * N + 3) / 4;
  pair_pieces pc;
  const __m128i zero = _mm_setzero_si128();
  for (unsigned c = 0; c < 4; ++c) {
    if (c >= kChunks) {
      pc.v[c] = zero;
    } else if constexpr (Exact) {
      const bool half = 4 * c + 2 == 2 * N; // the last shuffle of an odd N has two samples
      pc.v[c] = _mm_shuffle_epi8(half ? load6(in + 12 * c) : load12(in + 12 * c), m);
    } else {
      pc.v[c] = _mm_shuffle_epi8(load16(in + 12 * c), m);
    }
  }
  pc.hm01 = _mm_unpacklo_epi64(pc.v[0], pc.v[1]);
  pc.hm23 = _mm_unpacklo_epi64(pc.v[2], pc.v[3]);
  const __m128i l = _mm_unpacklo_epi64(_mm_unpackhi_epi32(pc.v[0], pc.v[1]), _mm_unpackhi_epi32(pc.v[2], pc.v[3]));
  pc.low = Bits == 24 ? l : nibble_pairs(l);
  store_pair<Bits, N>(out, pc);
}

// The pairs [first, pairs), whose 16-byte reads would cross the input's
// end, with reads of exactly their bytes (the stores are exact anyway).
template <unsigned Bits, bool BigEndian, unsigned N>
KX_SSSE3 inline void last_pairs(uint8_t *out, const uint8_t *in, uint32_t first, uint32_t pairs, __m128i m) {
  constexpr size_t kIn = 6 * N, kOut = (Bits == 20 ? 5 : 6) * N;
  for (uint32_t g = first; g < pairs; ++g, in += kIn, out += kOut) pair_ssse3<Bits, BigEndian, N, true>(out, in, m);
}

// AVX2: two pairs of periods at once, the first in lane 0 and the second
// in lane 1 of every register; stored lane by lane.
template <unsigned Bits, bool BigEndian, unsigned N>
KX_AVX2 inline void two_pairs_avx2(uint8_t *out, const uint8_t *in, __m256i m) {
  constexpr unsigned kChunks = (2 * N + 3) / 4;
  constexpr size_t kIn = 6 * N, kOut = (Bits == 20 ? 5 : 6) * N;
  __m256i v[4];
  for (unsigned c = 0; c < 4; ++c)
    v[c] = c < kChunks
               ? _mm256_shuffle_epi8(_mm256_blend_epi32(_mm256_broadcastsi128_si256(load16(in + 12 * c)),
                                                        _mm256_broadcastsi128_si256(load16(in + kIn + 12 * c)), 0xF0),
                                     m)
               : _mm256_setzero_si256();
  const __m256i hm01 = _mm256_unpacklo_epi64(v[0], v[1]), hm23 = _mm256_unpacklo_epi64(v[2], v[3]);
  __m256i l = _mm256_unpacklo_epi64(_mm256_unpackhi_epi32(v[0], v[1]), _mm256_unpackhi_epi32(v[2], v[3]));
  if constexpr (Bits == 20) {
    const __m256i y = _mm256_or_si256(_mm256_and_si256(l, _mm256_set1_epi16(0x00F0)), _mm256_srli_epi16(l, 12));
    l = _mm256_packus_epi16(y, y);
  }
  pair_pieces a, b;
  for (unsigned c = 0; c < 4; ++c) {
    a.v[c] = _mm256_castsi256_si128(v[c]);
    b.v[c] = _mm256_extracti128_si256(v[c], 1);
  }
  a.hm01 = _mm256_castsi256_si128(hm01);
  b.hm01 = _mm256_extracti128_si256(hm01, 1);
  a.hm23 = _mm256_castsi256_si128(hm23);
  b.hm23 = _mm256_extracti128_si256(hm23, 1);
  a.low = _mm256_castsi256_si128(l);
  b.low = _mm256_extracti128_si256(l, 1);
  store_pair<Bits, N>(out, a);
  store_pair<Bits, N>(out + kOut, b);
}

template <unsigned Bits, bool BigEndian, unsigned N>
KX_AVX2 void pack_avx2(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &) {
  constexpr size_t kIn = 6 * N, kOut = (Bits == 20 ? 5 : 6) * N;
  const uint32_t pairs = periods / 2;
  constexpr size_t kReach = 12 * ((2 * N + 3) / 4 - 1) + 16; // of one pair's reads
  const size_t total = size_t{pairs} * kIn;
  uint32_t n = total >= kReach ? static_cast<uint32_t>((total - kReach) / kIn + 1) : 0;
  if (n > pairs) n = pairs;
  const __m128i m = split_mask<BigEndian>();
  const __m256i m2 = _mm256_broadcastsi128_si256(m);
  const uint8_t *in = src;
  uint8_t *out = dst;
  uint32_t g = 0;
  for (; g + 2 <= n; g += 2, in += 2 * kIn, out += 2 * kOut) two_pairs_avx2<Bits, BigEndian, N>(out, in, m2);
  for (; g < n; ++g, in += kIn, out += kOut) pair_ssse3<Bits, BigEndian, N>(out, in, m);
  last_pairs<Bits, BigEndian, N>(out, in, n, pairs, m);
}

// Two channels: a pair of periods is one shuffle, its 12 or 10 output bytes
// the bottom of one register.
template <unsigned Bits> KX_SSSE3 inline __m128i pair2_ssse3(__m128i x, __m128i m) {
  const __m128i v = _mm_shuffle_epi8(x, m);
  if constexpr (Bits == 24) return v;
  const __m128i b = nibble_pairs(_mm_srli_si128(v, 8));
  return _mm_or_si128(_mm_and_si128(v, _mm_setr_epi32(-1, -1, 0, 0)), _mm_slli_si128(b, 8));
}

template <unsigned Bits> KX_AVX2 inline __m256i pair2_avx2(__m256i x, __m256i m) {
  const __m256i v = _mm256_shuffle_epi8(x, m);
  if constexpr (Bits == 24) return v;
  // The nibble bytes in the low bytes of the L words (bytes 8 and 10),
  // joined to the 16-bit parts and moved to bytes 8 and 9.
  const __m256i y = _mm256_or_si256(_mm256_and_si256(v, _mm256_set1_epi16(0x00F0)), _mm256_srli_epi16(v, 12));
  const __m256i join =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 10, -128, -128, -128, -128, -128, -128));
  return _mm256_shuffle_epi8(_mm256_blend_epi32(v, y, 0xCC), join);
}

// AVX2, two channels: two pairs of periods a step, one in each lane; each
// lane's output stored over the last bytes of the one before. The pairs
// from the last but one on go as in the SSSE3 kernel.
template <unsigned Bits, bool BigEndian>
KX_AVX2 void pack2_avx2(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &) {
  constexpr size_t kIn = 12, kOut = Bits == 20 ? 10 : 12;
  const uint32_t pairs = periods / 2;
  const __m128i m = split_mask<BigEndian>();
  const __m256i m2 = _mm256_broadcastsi128_si256(m);
  const uint8_t *in = src;
  uint8_t *out = dst;
  uint32_t g = 0;
  for (; g + 2 < pairs; g += 2, in += 2 * kIn, out += 2 * kOut) {
    // two broadcast loads and a blend: no lane-crossing shuffle
    const __m256i v = pair2_avx2<Bits>(_mm256_blend_epi32(_mm256_broadcastsi128_si256(load16(in)),
                                                          _mm256_broadcastsi128_si256(load16(in + kIn)), 0xF0),
                                       m2);
    store16(out, _mm256_castsi256_si128(v));
    store16(out + kOut, _mm256_extracti128_si256(v, 1));
  }
  for (; g + 1 < pairs; ++g, in += kIn, out += kOut) store16(out, pair2_ssse3<Bits>(load16(in), m));
  last_pairs<Bits, BigEndian, 2>(out, in, g, pairs, m);
}

template <unsigned Bits, bool BigEndian, unsigned N>
KX_SSSE3 void pack_ssse3(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &) {
  constexpr size_t kIn = 6 * N, kOut = (Bits == 20 ? 5 : 6) * N;
  const uint32_t pairs = periods / 2;
  // The last 16-byte read of a pair starts 12 (C - 1) bytes in.
  constexpr size_t kReach = 12 * ((2 * N + 3) / 4 - 1) + 16;
  const size_t total = size_t{pairs} * kIn;
  uint32_t n = total >= kReach ? static_cast<uint32_t>((total - kReach) / kIn + 1) : 0;
  if (n > pairs) n = pairs;
  const __m128i m = split_mask<BigEndian>();
  const uint8_t *in = src;
  uint8_t *out = dst;
  if constexpr (N == 2) {
    // A pair is one shuffle whose output (12 or 10 bytes) is one 16-byte
    // store, whose last bytes the next pair's store overwrites: the last
    // pair of the call goes as the others do.
    const uint32_t overlapped = n != 0 && n == pairs ? n - 1 : n;
    for (uint32_t g = 0; g < overlapped; ++g, in += kIn, out += kOut) store16(out, pair2_ssse3<Bits>(load16(in), m));
    for (uint32_t g = overlapped; g < n; ++g, in += kIn, out += kOut) pair_ssse3<Bits, BigEndian, N>(out, in, m);
  } else {
    for (uint32_t g = 0; g < n; ++g, in += kIn, out += kOut) pair_ssse3<Bits, BigEndian, N>(out, in, m);
  }
  last_pairs<Bits, BigEndian, N>(out, in, n, pairs, m);
}

template <unsigned Bits, bool BigEndian, std::size_t... N>
constexpr std::array<kernel_fn, 8> kernels(std::index_sequence<N...>) {
  return {pack_ssse3<Bits, BigEndian, N + 1>...};
}

template <unsigned Bits, bool BigEndian, std::size_t... N>
constexpr std::array<kernel_fn, 8> avx2_kernels(std::index_sequence<N...>) {
  return {(N + 1 == 2 ? pack2_avx2<Bits, BigEndian> : pack_avx2<Bits, BigEndian, N + 1>)...};
}

constexpr std::array<kernel_fn, 8> kAvx2Kernels[2][2] = {
    {avx2_kernels<20, false>(std::make_index_sequence<8>()), avx2_kernels<20, true>(std::make_index_sequence<8>())},
    {avx2_kernels<24, false>(std::make_index_sequence<8>()), avx2_kernels<24, true>(std::make_index_sequence<8>())},
};

// By width (20, 24), byte order, channels - 1.
constexpr std::array<kernel_fn, 8> kKernels[2][2] = {
    {kernels<20, false>(std::make_index_sequence<8>()), kernels<20, true>(std::make_index_sequence<8>())},
    {kernels<24, false>(std::make_index_sequence<8>()), kernels<24, true>(std::make_index_sequence<8>())},
};

// ---------------------------------------------------------------------------
// AVX-512
// ---------------------------------------------------------------------------

// A step of the AVX-512 kernels: the most pairs of periods whose output
// fits one register and whose input fits one, or two where that takes at
// least half as many pairs again (20 bits at 4 and 6 channels); the second
// register is loaded so that it ends where the step's input does.
template <unsigned Bits, unsigned N> struct step512 {
  static constexpr unsigned kIn = 6 * N, kOut = (Bits == 20 ? 5 : 6) * N; // of one pair
  static constexpr unsigned kPairsOne = 64 / kIn;                         // kOut <= kIn
  static constexpr unsigned kPairsTwo = 64 / kOut < 128 / kIn ? 64 / kOut : 128 / kIn;
  static constexpr bool kTwo = 2 * kPairsTwo >= 3 * kPairsOne;
  static constexpr unsigned kPairs = kTwo ? kPairsTwo : kPairsOne;
  static constexpr unsigned kStepIn = kPairs * kIn, kStepOut = kPairs * kOut;
  static constexpr unsigned kSecond = kTwo ? kStepIn - 64 : 0; // where the second register starts
  // Pairs from which a step's 64-byte loads stay in the input, and from
  // which its loads and a 64-byte store stay in the input and the output.
  static constexpr unsigned kWholeLoads = kTwo ? kPairs : (64 + kIn - 1) / kIn;
  static constexpr unsigned kWhole = kWholeLoads > (64 + kOut - 1) / kOut ? kWholeLoads : (64 + kOut - 1) / kOut;
  static_assert(!kTwo || kStepIn > 64, "two registers only where one does not hold the step's input");
  static_assert(kWholeLoads <= kPairs + 1, "more pairs left than a step take whole loads");
};

// The tables of a step: for every output byte the input byte it takes (64
// and up: of the second register). Table 0 gives the 16-bit parts and, at
// 24 bits, the L bytes; at 20 bits the L byte of the earlier sample of each
// two, and table 1 the L byte of the later one. Table 2 is the select mask
// of the 20-bit merge: 0xFF where the byte is table 0's alone, 0xF0 where
// its low nibble is the upper nibble of table 1's. Output bytes past the
// step's take byte 0.
template <unsigned Bits, bool BigEndian, unsigned N> constexpr std::array<uint8_t, 64> table512(unsigned which) {
  using s = step512<Bits, N>;
  constexpr unsigned kH = BigEndian ? 0 : 2, kM = 1, kL = BigEndian ? 2 : 0;
  std::array<uint8_t, 64> t{};
  for (unsigned o = 0; o < s::kStepOut; ++o) {
    const unsigned g = o / s::kOut, r = o % s::kOut, pair = g * s::kIn;
    unsigned from, mask = 0xFF;
    if (r < 4 * N) {
      from = pair + 3 * (r / 2) + (r % 2 == 0 ? kH : kM);
    } else if constexpr (Bits == 24) {
      from = pair + 3 * (r - 4 * N) + kL;
    } else {
      from = pair + 3 * (2 * (r - 4 * N) + (which == 1 ? 1 : 0)) + kL;
      mask = 0xF0;
    }
    if (from >= 64) from = 64 + from - s::kSecond;
    t[o] = static_cast<uint8_t>(which == 2 ? mask : from);
  }
  return t;
}

template <unsigned Bits, bool BigEndian, unsigned N> struct tables512 {
  alignas(64) static constexpr std::array<uint8_t, 64> kFirst = table512<Bits, BigEndian, N>(0);
  alignas(64) static constexpr std::array<uint8_t, 64> kSecond = table512<Bits, BigEndian, N>(1);
  alignas(64) static constexpr std::array<uint8_t, 64> kMerge = table512<Bits, BigEndian, N>(2);
};

// The bytes of the input registers a (bytes 0..63) and b (64..) that a
// table names.
template <bool Two> KX_AVX512 inline __m512i permute512(__m512i a, __m512i b, __m512i t) {
  if constexpr (Two)
    return _mm512_permutex2var_epi8(a, t, b);
  else
    return permute_bytes(t, a);
}

struct consts512 {
  __m512i t0, t1, merge;
};

// One step: Exact reads only the step's first `bytes` input bytes (the
// others read as zero); otherwise whole 64-byte loads.
template <unsigned Bits, unsigned N, bool Exact>
KX_AVX512 inline __m512i step512_bytes(const uint8_t *in, size_t bytes, const consts512 &c) {
  using s = step512<Bits, N>;
  __m512i a, b;
  if constexpr (!Exact) {
    a = load64(in);
    b = s::kTwo ? load64(in + s::kSecond) : a;
  } else {
    a = load_first(in, bytes);
    b = s::kTwo && bytes > 64 ? load_first(in + s::kSecond, bytes - s::kSecond) : a;
  }
  const __m512i v = permute512<s::kTwo>(a, b, c.t0);
  if constexpr (Bits == 24) {
    return v;
  } else {
    // The later sample's L byte shifted down a nibble (within 16-bit words
    // each byte's low nibble is then its own upper one), selected into the
    // low nibbles of the L bytes.
    const __m512i later = _mm512_srli_epi16(permute512<s::kTwo>(a, b, c.t1), 4);
    return _mm512_ternarylogic_epi32(c.merge, v, later, 0xCA);
  }
}

// Whole steps while their 64-byte loads stay in the input and their 64-byte
// stores in the output, the later store over the unused end of the earlier;
// while more pairs than a step are left, steps stored with exactly their
// bytes. The last step ends where the input and the output do, over pairs
// already written if there are any, with loads and a store of exactly its
// bytes.
template <unsigned Bits, bool BigEndian, unsigned N>
KX_AVX512 void pack_avx512(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &) {
  using s = step512<Bits, N>;
  using tab = tables512<Bits, BigEndian, N>;
  const consts512 c{load64(tab::kFirst.data()), load64(tab::kSecond.data()), load64(tab::kMerge.data())};
  const uint32_t pairs = periods / 2;
  uint32_t left = pairs;
  const uint8_t *in = src;
  uint8_t *out = dst;
  for (; left >= s::kWhole; left -= s::kPairs, in += s::kStepIn, out += s::kStepOut)
    store64(out, step512_bytes<Bits, N, false>(in, 0, c));
  for (; left > s::kPairs; left -= s::kPairs, in += s::kStepIn, out += s::kStepOut)
    store_first(out, step512_bytes<Bits, N, false>(in, 0, c), s::kStepOut);
  if (left == 0) return;
  const uint32_t take = pairs >= s::kPairs ? s::kPairs : left;
  in -= size_t{take - left} * s::kIn;
  out -= size_t{take - left} * s::kOut;
  store_first(out, step512_bytes<Bits, N, true>(in, size_t{take} * s::kIn, c), size_t{take} * s::kOut);
}

template <unsigned Bits, bool BigEndian, std::size_t... N>
constexpr std::array<kernel_fn, 8> avx512_kernels(std::index_sequence<N...>) {
  return {pack_avx512<Bits, BigEndian, N + 1>...};
}

constexpr std::array<kernel_fn, 8> kAvx512Kernels[2][2] = {
    {avx512_kernels<20, false>(std::make_index_sequence<8>()), avx512_kernels<20, true>(std::make_index_sequence<8>())},
    {avx512_kernels<24, false>(std::make_index_sequence<8>()), avx512_kernels<24, true>(std::make_index_sequence<8>())},
};

} // namespace

kernel_fn dvd_kernel(const kernel_params &p, kernel_level level) {
  if (level < kernel_level::ssse3 || p.bits == 16 || p.channels < 1 || p.channels > 8) return nullptr;
  if (level >= kernel_level::avx512) return kAvx512Kernels[p.bits == 20 ? 0 : 1][p.big_endian ? 1 : 0][p.channels - 1];
  if (level >= kernel_level::avx2) return kAvx2Kernels[p.bits == 20 ? 0 : 1][p.big_endian ? 1 : 0][p.channels - 1];
  return kKernels[p.bits == 20 ? 0 : 1][p.big_endian ? 1 : 0][p.channels - 1];
}

} // namespace kxenc::x86

#endif
