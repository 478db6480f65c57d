// SMPTE 382M: the de-interleave as transposes of tiles of sample periods
// by channels. At 16 bits each period's eight samples are one 16-byte load
// and a tile of eight periods an 8 x 8 transpose of 16-bit words (AVX2: two
// tiles at once, periods 0..7 and 8..15 in the two lanes). At 24 bits
// (AVX2) four channels of a period are spread into 32-bit words, periods q
// and q + 4 in the two lanes, transposed 4 x 4 within the lanes and packed
// again into 12 bytes per lane. A last tile of fewer channels reads the
// bytes after its channels (the next period's) and stores only its own
// rows. Two channels go by shuffles of their contiguous periods, one
// channel is a copy or a byte swap. Periods whose reads would cross the
// input's end, and those after the last whole tile, go sample by sample.
//
// AVX-512 (2 to 8 channels): a tile is E sample periods of all channels,
// E = 32 at 16 bits and 16 at 24 bits, so that each channel's E samples
// are 64 bytes (48 at 24 bits), one store. Its bytes, one after the other
// in the input, are loaded into C registers, C = 2, 4 or 8 the channel
// count or the next power of two above it, E / C periods each (64 or 48
// bytes at 8 channels, fewer with fewer channels). Then log2 C rounds of
// two-source byte permutes (VBMI) over register pairs, with constexpr
// tables: each round moves one bit of the channel number into the register
// number, in exchange for a bit of the period, so that the last one leaves
// each channel's E samples in time order in its own register. The first
// round also takes the samples from where the input has them (3, 5, 6 and
// 7 channels: their places among fewer bytes) and, most significant byte
// first, reverses their bytes. Tiles whose 64-byte loads or stores would
// cross the input's or a block's end, and a last short tile, go with
// masked loads and stores of exactly their bytes; nothing goes sample by
// sample.
#include "pack/x86/simd.h"

#ifdef KX_X86_KERNELS

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kxenc::x86 {
namespace {

// Sample periods [first, periods) of every channel, one sample at a time.
template <unsigned W, bool BigEndian>
inline void samples_382m(uint8_t *dst, const uint8_t *src, uint32_t first, uint32_t periods, size_t channels) {
  const size_t block = size_t{periods} * W;
  for (size_t s = first; s < periods; ++s)
    for (size_t k = 0; k < channels; ++k)
      for (unsigned b = 0; b < W; ++b)
        dst[k * block + s * W + b] = src[(s * channels + k) * W + (BigEndian ? W - 1 - b : b)];
}

// The whole tiles of eight periods whose reads, `reach` bytes from the
// start of the last tile's channels in each period, stay in the input.
inline uint32_t tile_periods(uint32_t periods, size_t unit, size_t last_tile_offset, size_t reach) {
  uint32_t n = periods / 8 * 8;
  const size_t total = size_t{periods} * unit;
  while (n != 0 && (n - 1) * unit + last_tile_offset + reach > total) n -= 8;
  return n;
}

// ---------------------------------------------------------------------------
// One channel: the input as it stands, or its samples byte-reversed
// ---------------------------------------------------------------------------

void copy_382m(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  std::memcpy(dst, src, size_t{periods} * (p.bits == 16 ? 2 : 3));
}

// ---------------------------------------------------------------------------
// Two channels
// ---------------------------------------------------------------------------

// 16 bits: eight periods, 32 bytes; each half shuffled to four samples of
// channel 0 then four of channel 1.
// From period `first` on: eight periods at a time, then one by one.
template <bool BigEndian>
KX_SSSE3 inline void pairs16_tail(uint8_t *dst, const uint8_t *src, uint32_t first, uint32_t periods) {
  const __m128i m = BigEndian ? _mm_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, 3, 2, 7, 6, 11, 10, 15, 14)
                              : _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  const size_t block = size_t{periods} * 2;
  uint32_t s = first;
  for (; s + 8 <= periods; s += 8) {
    const __m128i a = _mm_shuffle_epi8(load16(src + 4 * s), m), b = _mm_shuffle_epi8(load16(src + 4 * s + 16), m);
    store16(dst + 2 * s, _mm_unpacklo_epi64(a, b));
    store16(dst + block + 2 * s, _mm_unpackhi_epi64(a, b));
  }
  samples_382m<2, BigEndian>(dst, src, s, periods, 2);
}

template <bool BigEndian>
KX_SSSE3 void pairs16_ssse3(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &) {
  pairs16_tail<BigEndian>(dst, src, 0, periods);
}

// AVX2: sixteen periods, 64 bytes, a step: each 32 bytes shuffled in its
// lanes to four samples of channel 0 then four of channel 1, their 64-bit
// quarters ordered to eight of channel 0 then eight of channel 1, and the
// halves of the two registers joined into 32 bytes per channel.
template <bool BigEndian>
KX_AVX2 void pairs16_avx2(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &) {
  const __m256i m =
      _mm256_broadcastsi128_si256(BigEndian ? _mm_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, 3, 2, 7, 6, 11, 10, 15, 14)
                                            : _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15));
  const size_t block = size_t{periods} * 2;
  const uint32_t n = periods / 16 * 16;
  for (uint32_t s = 0; s < n; s += 16) {
    const __m256i a = _mm256_permute4x64_epi64(
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 4 * s)), m), 0xD8);
    const __m256i b = _mm256_permute4x64_epi64(
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 4 * s + 32)), m), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 2 * s), _mm256_permute2x128_si256(a, b, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + block + 2 * s), _mm256_permute2x128_si256(a, b, 0x31));
  }
  pairs16_tail<BigEndian>(dst, src, n, periods);
}

// 24 bits: eight periods, 48 bytes in three loads; each of the four output
// pieces (bytes 0..15 and 16..23 of each channel's 24) is the or of the
// shuffles of the loads it draws on.
struct pairs24_masks {
  std::array<std::array<std::array<uint8_t, 16>, 3>, 4> m{}; // [piece][load]
  std::array<std::array<bool, 3>, 4> used{};
};

template <bool BigEndian> constexpr pairs24_masks make_pairs24() {
  pairs24_masks t{};
  for (auto &piece : t.m)
    for (auto &load : piece)
      for (auto &b : load) b = 0x80;
  for (unsigned k = 0; k < 2; ++k)
    for (unsigned o = 0; o < 24; ++o) {
      const unsigned s = o / 3, b = o % 3;
      const unsigned in = 6 * s + 3 * k + (BigEndian ? 2 - b : b);
      const unsigned piece = 2 * k + (o < 16 ? 0 : 1);
      t.m[piece][in / 16][o % 16] = static_cast<uint8_t>(in % 16);
      t.used[piece][in / 16] = true;
    }
  return t;
}

template <bool BigEndian> constexpr pairs24_masks kPairs24 = make_pairs24<BigEndian>();

template <bool BigEndian, unsigned Piece> KX_SSSE3 inline __m128i piece24(const __m128i in[3]) {
  constexpr const pairs24_masks &t = kPairs24<BigEndian>;
  __m128i v = _mm_setzero_si128();
  if constexpr (t.used[Piece][0]) v = _mm_or_si128(v, _mm_shuffle_epi8(in[0], load16(t.m[Piece][0].data())));
  if constexpr (t.used[Piece][1]) v = _mm_or_si128(v, _mm_shuffle_epi8(in[1], load16(t.m[Piece][1].data())));
  if constexpr (t.used[Piece][2]) v = _mm_or_si128(v, _mm_shuffle_epi8(in[2], load16(t.m[Piece][2].data())));
  return v;
}

// From period `first` on: eight periods at a time, then one by one.
template <bool BigEndian>
KX_SSSE3 inline void pairs24_from(uint8_t *dst, const uint8_t *src, uint32_t first, uint32_t periods) {
  const size_t block = size_t{periods} * 3;
  uint32_t s = first;
  for (; s + 8 <= periods; s += 8) {
    const uint8_t *p = src + 6 * s;
    const __m128i in[3] = {load16(p), load16(p + 16), load16(p + 32)};
    store16(dst + 3 * s, piece24<BigEndian, 0>(in));
    store8(dst + 3 * s + 16, piece24<BigEndian, 1>(in));
    store16(dst + block + 3 * s, piece24<BigEndian, 2>(in));
    store8(dst + block + 3 * s + 16, piece24<BigEndian, 3>(in));
  }
  samples_382m<3, BigEndian>(dst, src, s, periods, 2);
}

template <bool BigEndian>
KX_SSSE3 void pairs24_ssse3(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &) {
  pairs24_from<BigEndian>(dst, src, 0, periods);
}

// AVX2: sixteen periods, 96 bytes, a step, periods 0..7 in lane 0 and 8..15
// in lane 1 of each of the three loads, shuffled as above; each channel's
// 48 bytes go out as its four pieces.
template <bool BigEndian, unsigned Piece> KX_AVX2 inline __m256i piece24_avx2(const __m256i in[3]) {
  constexpr const pairs24_masks &t = kPairs24<BigEndian>;
  __m256i v = _mm256_setzero_si256();
  for (unsigned k = 0; k < 3; ++k)
    if (t.used[Piece][k])
      v = _mm256_or_si256(v, _mm256_shuffle_epi8(in[k], _mm256_broadcastsi128_si256(load16(t.m[Piece][k].data()))));
  return v;
}

template <bool BigEndian>
KX_AVX2 void pairs24_avx2(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &) {
  const size_t block = size_t{periods} * 3;
  const uint32_t n = periods / 16 * 16;
  for (uint32_t s = 0; s < n; s += 16) {
    const uint8_t *p = src + 6 * s;
    __m256i in[3];
    for (unsigned k = 0; k < 3; ++k)
      in[k] = _mm256_blend_epi32(_mm256_broadcastsi128_si256(load16(p + 16 * k)),
                                 _mm256_broadcastsi128_si256(load16(p + 48 + 16 * k)), 0xF0);
    const __m256i c0a = piece24_avx2<BigEndian, 0>(in), c0b = piece24_avx2<BigEndian, 1>(in);
    const __m256i c1a = piece24_avx2<BigEndian, 2>(in), c1b = piece24_avx2<BigEndian, 3>(in);
    uint8_t *o0 = dst + 3 * s, *o1 = dst + block + 3 * s;
    store16(o0, _mm256_castsi256_si128(c0a));
    store8(o0 + 16, _mm256_castsi256_si128(c0b));
    store16(o0 + 24, _mm256_extracti128_si256(c0a, 1));
    store8(o0 + 40, _mm256_extracti128_si256(c0b, 1));
    store16(o1, _mm256_castsi256_si128(c1a));
    store8(o1 + 16, _mm256_castsi256_si128(c1b));
    store16(o1 + 24, _mm256_extracti128_si256(c1a, 1));
    store8(o1 + 40, _mm256_extracti128_si256(c1b, 1));
  }
  pairs24_from<BigEndian>(dst, src, n, periods);
}

// ---------------------------------------------------------------------------
// Tiles of eight channels, 16 bits
// ---------------------------------------------------------------------------

// r[p] holds channels 0..7 of period p; afterwards r[k] holds periods
// 0..7 of channel k: 16-bit, then 32-bit, then 64-bit interleaves of
// register pairs. One body for 16-byte (PFX _mm) and, lane by lane,
// 32-byte registers (PFX _mm256).
#define KX_TRANSPOSE_8X16(V, PFX, r)                                                                                   \
  do {                                                                                                                 \
    V a_[8], b_[8];                                                                                                    \
    for (unsigned i_ = 0; i_ < 8; i_ += 2) {                                                                           \
      a_[i_] = PFX##_unpacklo_epi16(r[i_], r[i_ + 1]);                                                                 \
      a_[i_ + 1] = PFX##_unpackhi_epi16(r[i_], r[i_ + 1]);                                                             \
    }                                                                                                                  \
    for (unsigned q_ = 0; q_ < 8; q_ += 4)                                                                             \
      for (unsigned j_ = 0; j_ < 2; ++j_) {                                                                            \
        b_[q_ + 2 * j_] = PFX##_unpacklo_epi32(a_[q_ + j_], a_[q_ + j_ + 2]);                                          \
        b_[q_ + 2 * j_ + 1] = PFX##_unpackhi_epi32(a_[q_ + j_], a_[q_ + j_ + 2]);                                      \
      }                                                                                                                \
    for (unsigned j_ = 0; j_ < 4; ++j_) {                                                                              \
      r[2 * j_] = PFX##_unpacklo_epi64(b_[j_], b_[j_ + 4]);                                                            \
      r[2 * j_ + 1] = PFX##_unpackhi_epi64(b_[j_], b_[j_ + 4]);                                                        \
    }                                                                                                                  \
  } while (0)

KX_SSSE3 inline void transpose16(__m128i r[8]) { KX_TRANSPOSE_8X16(__m128i, _mm, r); }

template <bool BigEndian>
KX_SSSE3 void tiles16_ssse3(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  const size_t channels = p.channels, unit = 2 * channels, block = size_t{periods} * 2;
  const size_t last_tile = (channels - 1) / 8 * 8;
  const uint32_t n = tile_periods(periods, unit, 2 * last_tile, 16);
  const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  for (uint32_t s = 0; s < n; s += 8) {
    const uint8_t *in = src + s * unit;
    for (size_t c = 0; c < channels; c += 8) {
      __m128i r[8];
      for (unsigned q = 0; q < 8; ++q) {
        r[q] = load16(in + q * unit + 2 * c);
        if constexpr (BigEndian) r[q] = _mm_shuffle_epi8(r[q], swap);
      }
      transpose16(r);
      const size_t rows = channels - c < 8 ? channels - c : 8;
      uint8_t *out = dst + c * block + 2 * s;
      for (size_t k = 0; k < rows; ++k) store16(out + k * block, r[k]);
    }
  }
  samples_382m<2, BigEndian>(dst, src, n, periods, channels);
}

// AVX2: sixteen periods a tile, periods 0..7 in lane 0 and 8..15 in lane 1
// of each register, so that each channel's 32 bytes go out in one store.
KX_AVX2 inline void transpose16_avx2(__m256i r[8]) { KX_TRANSPOSE_8X16(__m256i, _mm256, r); }

template <bool BigEndian>
KX_AVX2 void tiles16_avx2(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  const size_t channels = p.channels, unit = 2 * channels, block = size_t{periods} * 2;
  const size_t last_tile = (channels - 1) / 8 * 8;
  uint32_t n = tile_periods(periods, unit, 2 * last_tile, 16) / 16 * 16;
  const __m256i swap = _mm256_broadcastsi128_si256(_mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
  for (uint32_t s = 0; s < n; s += 16) {
    const uint8_t *in = src + s * unit;
    for (size_t c = 0; c < channels; c += 8) {
      __m256i r[8];
      for (unsigned q = 0; q < 8; ++q) {
        const uint8_t *t = in + q * unit + 2 * c;
        // two broadcast loads and a blend: no lane-crossing shuffle
        r[q] = _mm256_blend_epi32(_mm256_broadcastsi128_si256(load16(t)),
                                  _mm256_broadcastsi128_si256(load16(t + 8 * unit)), 0xF0);
        if constexpr (BigEndian) r[q] = _mm256_shuffle_epi8(r[q], swap);
      }
      transpose16_avx2(r);
      const size_t rows = channels - c < 8 ? channels - c : 8;
      uint8_t *out = dst + c * block + 2 * s;
      for (size_t k = 0; k < rows; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + k * block), r[k]);
    }
  }
  samples_382m<2, BigEndian>(dst, src, n, periods, channels);
}

// ---------------------------------------------------------------------------
// Tiles of four channels by eight periods, 24 bits (AVX2)
// ---------------------------------------------------------------------------

// Both lanes take samples 0..3 from bytes 0..11 of their load, each into a
// 32-bit word.
template <bool BigEndian>
constexpr std::array<uint8_t, 16> kSpread24 = [] {
  std::array<uint8_t, 16> m{};
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned b = 0; b < 4; ++b)
      m[4 * k + b] = b == 3 ? 0x80 : static_cast<uint8_t>(3 * k + (BigEndian ? 2 - b : b));
  return m;
}();

// Register q of a tile holds its four channels of period q in lane 0 and
// of period q + 4 in lane 1, so that a 4 x 4 transpose of words within the
// lanes leaves each channel's eight periods in one register, and each
// lane's four words packed to 12 bytes are periods 0..3 and 4..7 of the
// channel's block. A tile reads 16 bytes from its channels' first byte in
// each period (4 past the tile's 12).
template <bool BigEndian>
KX_AVX2 void tiles24_avx2(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  const size_t channels = p.channels, unit = 3 * channels, block = size_t{periods} * 3;
  const size_t last_tile = (channels - 1) / 4 * 4;
  const uint32_t n = tile_periods(periods, unit, 3 * last_tile, 16);
  const __m256i spread = _mm256_broadcastsi128_si256(load16(kSpread24<BigEndian>.data()));
  // Each lane's four words back to 12 bytes; for the exact stores, the
  // lanes' 12 together.
  const __m256i pack =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128));
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  for (uint32_t s = 0; s < n; s += 8) {
    const uint8_t *in = src + s * unit;
    // A lane's second store writes 4 bytes past its 12, onto the block's
    // next periods, written later; not in a tile at the block's end.
    const bool ends_block = 3 * (s + 8) + 4 > 3 * size_t{periods};
    for (size_t c = 0; c < channels; c += 4) {
      __m256i r[4];
      for (unsigned q = 0; q < 4; ++q) {
        const uint8_t *t = in + q * unit + 3 * c;
        // two broadcast loads and a blend: no lane-crossing shuffle
        r[q] = _mm256_shuffle_epi8(_mm256_blend_epi32(_mm256_broadcastsi128_si256(load16(t)),
                                                      _mm256_broadcastsi128_si256(load16(t + 4 * unit)), 0xF0),
                                   spread);
      }
      const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
      const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
      const __m256i rows[4] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                               _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};
      const size_t count = channels - c < 4 ? channels - c : 4;
      uint8_t *out = dst + c * block + 3 * s;
      for (size_t k = 0; k < count; ++k) {
        const __m256i y = _mm256_shuffle_epi8(rows[k], pack);
        if (!ends_block) {
          store16(out + k * block, _mm256_castsi256_si128(y));
          store16(out + k * block + 12, _mm256_extracti128_si256(y, 1));
        } else {
          const __m256i z = _mm256_permutevar8x32_epi32(y, join);
          store16(out + k * block, _mm256_castsi256_si128(z));
          store8(out + k * block + 16, _mm256_extracti128_si256(z, 1));
        }
      }
    }
  }
  samples_382m<3, BigEndian>(dst, src, n, periods, channels);
}

// ---------------------------------------------------------------------------
// AVX-512: tiles of 2 to 8 channels transposed by two-source byte permutes
// ---------------------------------------------------------------------------

// A tile is C registers of E samples (E = 32 at 16 bits, 64 bytes; E = 16
// at 24 bits, 48 of the 64), C = 2, 4 or 8: E sample periods of C channels.
// Sample (p, k), period p of channel k, is listed as p x C + k, and every
// register keeps its samples in that order. At first register i holds
// periods i x E / C on, as they stand in the input; with N < C channels
// (3; 5 to 7) it is loaded from N x W x E / C bytes of the input, and the
// first round reads each sample (p, k < N) from its place there, samples
// of the channels from N on being filler. Each round swaps one bit of the
// register number, a bit of the period, for one of the channel: the round
// for register bit b sends the samples of register pair (i, i | 2^b), i
// without that bit, with channel bit b clear to register i and those with
// it set to i | 2^b, each one permute of the pair's 128 bytes. After log2 C
// rounds register k holds periods 0..E - 1 of channel k, in order: its
// block's next E x W bytes. The first round also reverses the bytes of each
// sample when they come most significant first.
struct permute_rounds {
  // [round][0: the output with the channel bit clear, 1: set]: for each
  // output byte, its byte of the pair (0..63 the first register, 64..127
  // the second).
  std::array<std::array<std::array<uint8_t, 64>, 2>, 3> index{};
  bool same_for_every_pair = true;
};

template <unsigned W> constexpr unsigned kTileSamples = W == 2 ? 32 : 16; // E: per register and per tile

// C for N channels: the least power of two not below N.
template <unsigned N> constexpr unsigned kTileChannels = N <= 2 ? 2 : N <= 4 ? 4 : 8;

template <unsigned N, unsigned W, bool BigEndian> constexpr permute_rounds make_permute_rounds() {
  constexpr unsigned C = kTileChannels<N>, E = kTileSamples<W>, L = std::bit_width(E) - 1, c = std::bit_width(C) - 1,
                     n = C * E;
  // The register of sample e = p x C + k after `round` rounds: bits from
  // c - round up are channel bits, those below are the period's top bits.
  auto reg = [](unsigned e, unsigned round) {
    const unsigned p = e / C, k = e % C;
    unsigned r = 0;
    for (unsigned b = 0; b < c; ++b) {
      const unsigned bit = b >= c - round ? k >> b & 1 : p >> (L - c + b) & 1;
      r |= bit << b;
    }
    return r;
  };
  // Its place in that register after a round: the samples listed before it
  // there; as loaded, its place among the N samples of its periods.
  std::array<std::array<unsigned, n>, c + 1> place{};
  for (unsigned e = 0; e < n; ++e) place[0][e] = e / C % (E / C) * N + e % C;
  for (unsigned round = 1; round <= c; ++round) {
    std::array<unsigned, C> count{};
    for (unsigned e = 0; e < n; ++e) place[round][e] = count[reg(e, round)]++;
  }
  permute_rounds t{};
  for (unsigned round = 1; round <= c; ++round) {
    const unsigned m = 1u << (c - round);
    for (unsigned out = 0; out < C; ++out) {
      std::array<uint8_t, 64> idx{};
      for (unsigned e = 0; e < n; ++e) {
        if (reg(e, round) != out || (round == 1 && e % C >= N)) continue; // filler stays 0
        const unsigned second = reg(e, round - 1) & m ? 64 : 0;
        for (unsigned b = 0; b < W; ++b) {
          const unsigned from = round == 1 && BigEndian ? W - 1 - b : b;
          idx[W * place[round][e] + b] = static_cast<uint8_t>(second + W * place[round - 1][e] + from);
        }
      }
      const unsigned half = out & m ? 1 : 0;
      if ((out & ~m) == 0)
        t.index[round - 1][half] = idx;
      else if (t.index[round - 1][half] != idx)
        t.same_for_every_pair = false;
    }
  }
  return t;
}

template <unsigned N, unsigned W, bool BigEndian>
constexpr permute_rounds kPermuteRounds = make_permute_rounds<N, W, BigEndian>();

// One tile, registers r[0..C) in, channel k's E samples in r[k] out.
template <unsigned N, unsigned W, bool BigEndian, unsigned C = kTileChannels<N>>
KX_AVX512 inline void transpose_avx512(__m512i r[C]) {
  constexpr const permute_rounds &t = kPermuteRounds<N, W, BigEndian>;
  static_assert(t.same_for_every_pair, "each round's two tables serve all its register pairs");
  for (unsigned round = 0; (1u << round) < C; ++round) {
    const unsigned m = C >> (round + 1);
    const __m512i clear = load64(t.index[round][0].data()), set = load64(t.index[round][1].data());
    __m512i o[C];
    for (unsigned i = 0; i < C; ++i) o[i] = _mm512_permutex2var_epi8(r[i & ~m], i & m ? set : clear, r[i | m]);
    for (unsigned i = 0; i < C; ++i) r[i] = o[i];
  }
}

// The tiles of N = 2 to 8 channels: C loads of N x W x E / C bytes, one
// after the other, and one store of E x W bytes to each of the N channels'
// blocks. Where the tile is whole and both a 64-byte load from each
// register's start and a 64-byte store into each block stay inside (beyond
// the tile's bytes: the input's next periods, and at 24 bits the block's
// next ones, which a later tile writes), plain loads and stores; the last
// tiles, whole or not, load and store exactly their bytes with masks.
template <unsigned N, unsigned W, bool BigEndian>
KX_AVX512 void tiles_avx512(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &) {
  constexpr unsigned C = kTileChannels<N>, E = kTileSamples<W>;
  constexpr size_t unit = size_t{N} * W, R = unit * E / C; // input bytes of a register
  const size_t block = size_t{periods} * W, total = size_t{periods} * unit;
  size_t s = 0;
  // Plain from s while s + E periods are left, the last register's load
  // (from (C - 1) x R) ends inside the input and each store inside its block.
  for (; s + E <= periods && s * unit + (C - 1) * R + 64 <= total && s * W + 64 <= block; s += E) {
    const uint8_t *in = src + s * unit;
    __m512i r[C];
    for (unsigned i = 0; i < C; ++i) r[i] = load64(in + i * R);
    transpose_avx512<N, W, BigEndian>(r);
    uint8_t *out = dst + s * W;
    for (unsigned k = 0; k < N; ++k) store64(out + k * block, r[k]);
  }
  for (; s < periods; s += E) {
    const size_t n = periods - s < E ? periods - s : E, bytes = n * unit;
    const uint8_t *in = src + s * unit;
    __m512i r[C];
    for (unsigned i = 0; i < C; ++i)
      r[i] = i * R < bytes ? load_first(in + i * R, bytes - i * R < R ? bytes - i * R : R) : _mm512_setzero_si512();
    transpose_avx512<N, W, BigEndian>(r);
    uint8_t *out = dst + s * W;
    for (unsigned k = 0; k < N; ++k) store_first(out + k * block, r[k], n * W);
  }
}

// The kernels of N channels, 16 bits, and 20 or 24 bits, in either byte order.
template <unsigned N> kernel_fn tiles_avx512_for(const kernel_params &p) {
  if (p.bits == 16) return p.big_endian ? tiles_avx512<N, 2, true> : tiles_avx512<N, 2, false>;
  return p.big_endian ? tiles_avx512<N, 3, true> : tiles_avx512<N, 3, false>;
}

} // namespace

kernel_fn aes3_382m_kernel(const kernel_params &p, kernel_level level) {
  if (level < kernel_level::ssse3 || p.channels == 0) return nullptr;
  const bool be = p.big_endian;
  if (p.channels == 1) {
    if (!be) return copy_382m;
    kernel_params swapped = p;
    swapped.big_endian = false; // the byte swap of LPCM, to least significant byte first
    return swap_sample_bytes_kernel(swapped, level);
  }
  if (level >= kernel_level::avx512) {
    switch (p.channels) {
    case 2: return tiles_avx512_for<2>(p);
    case 3: return tiles_avx512_for<3>(p);
    case 4: return tiles_avx512_for<4>(p);
    case 5: return tiles_avx512_for<5>(p);
    case 6: return tiles_avx512_for<6>(p);
    case 7: return tiles_avx512_for<7>(p);
    case 8: return tiles_avx512_for<8>(p);
    default: break;
    }
  }
  if (p.bits == 16) {
    if (p.channels == 2 && level >= kernel_level::avx2) return be ? pairs16_avx2<true> : pairs16_avx2<false>;
    if (p.channels == 2) return be ? pairs16_ssse3<true> : pairs16_ssse3<false>;
    if (level >= kernel_level::avx2) return be ? tiles16_avx2<true> : tiles16_avx2<false>;
    return be ? tiles16_ssse3<true> : tiles16_ssse3<false>;
  }
  if (p.channels == 2 && level >= kernel_level::avx2) return be ? pairs24_avx2<true> : pairs24_avx2<false>;
  if (p.channels == 2) return be ? pairs24_ssse3<true> : pairs24_ssse3<false>;
  if (level >= kernel_level::avx2) return be ? tiles24_avx2<true> : tiles24_avx2<false>;
  return nullptr;
}

} // namespace kxenc::x86

#endif
