// SMPTE 331M: the samples spread into the 32-bit words of their slots by
// a byte shuffle (the 24-bit audio value in bits 23..0), the parity of each
// value folded into bit 31 by shifts and a 16-entry table, then slot
// numbers, C and C's share of P from constants chosen by the channel status
// bits. The block-start flags of the periods at place 0 are set after.
// SSSE3 makes one period a step in two registers; AVX2 four periods a step,
// packing the words of up to two or four active slots of several periods
// into one register.
//
// AVX-512 (with VBMI and GFNI): eight sample periods a step. As with AVX2
// the words of the active slots of several periods are made together in
// one 64-byte register of sixteen words: slots 0 and 1 of eight periods
// with one or two active slots, slots 0..3 of four periods with three or
// four, all eight slots of two periods with more. For each register made:
//   1. one load of its periods' samples (at most 48 bytes; masked to
//      exactly those bytes near the end of the input);
//   2. one byte permute across the register (VBMI), zeroing the bytes that
//      carry no audio: every active word gets the audio value a times 256,
//      its bytes 1..3 the three bytes of a (a 16-bit sample in bytes 2 and
//      3), byte 0 zero; inactive words are all zero;
//   3. the xor of that word with itself shifted by 8 and 16 bits (a
//      three-way ternary logic xor; one shift at 16 bits, where byte 1 is
//      zero): byte 3 is then the xor of the three bytes of a;
//   4. a GF(2) affine transform of byte 3 of each word only (the other
//      bytes zeroed by the mask), whose matrix takes the parity of the byte
//      into its bit 7: bit 31 is the parity of a, nothing else is set;
//   5. the word shifted right by 4 (a to bits 27..4), xored with that
//      parity and with the register's fixed bits: slot numbers, C and C's
//      share of P.
// Registers of two periods go straight to the payload; the others are
// spread into the registers of two periods (eight slots each, inactive
// slots zero) by a dword permute each. All stores are full 64-byte ones
// but for an odd last period. The fixed bits of the registers of the 24
// steps of a channel status block are made once per call, from the first
// period's place on: the step's eight channel status bits broadcast to
// every byte, and an affine transform whose matrix in each 64-bit lane (two
// words of one period) copies the period's bit into bits 7 and 6 of byte 3
// of the active words.
#include "pack/x86/simd.h"

#ifdef KX_X86_KERNELS

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "format/aes3.h"
#include "format/channel_status.h"
#include "pack/backends.h"

namespace kxenc::x86 {
namespace {

constexpr uint32_t kSlots = kSmpte331mSlots;

// Shuffle controls: slots 0..3 from the period's first bytes, slots 4..7
// from its bytes 4 W on; the words of inactive slots stay zero.
struct spread_331m {
  std::array<uint8_t, 16> low, high;
  std::array<uint32_t, kSlots> fixed[2]; // slot numbers, and C and P for C = 0, 1
};

template <unsigned W, bool BigEndian, unsigned Active> constexpr spread_331m make_spread() {
  spread_331m s{};
  for (unsigned j = 0; j < kSlots; ++j) {
    auto &lane = j < 4 ? s.low : s.high;
    const unsigned k = j % 4;
    for (unsigned b = 0; b < 4; ++b) lane[4 * k + b] = 0x80;
    if (j < Active) {
      // Byte b of the sample, least significant first, to byte b of the
      // word (b + 1 at 16 bits, where the audio value is the sample x 256).
      for (unsigned b = 0; b < W; ++b)
        lane[4 * k + b + (W == 2 ? 1 : 0)] = static_cast<uint8_t>(k * W + (BigEndian ? W - 1 - b : b));
      s.fixed[0][j] = j;
      s.fixed[1][j] = j | 0xC0000000u;
    }
  }
  return s;
}

template <unsigned W, bool BigEndian, unsigned Active>
constexpr spread_331m kSpread = make_spread<W, BigEndian, Active>();

// Parity of each byte value 0..15 at bit 7 (so bit 31 of its word).
KX_SSSE3 inline __m128i parity4_table() {
  return _mm_setr_epi8(0, -128, -128, 0, -128, 0, 0, -128, -128, 0, 0, -128, 0, -128, -128, 0);
}

// The words of four slots from their audio values a (bits 23..0):
// P from the xor of a's three bytes in byte 3, folded to a nibble.
KX_SSSE3 inline __m128i words_ssse3(__m128i a, __m128i fixed, __m128i table) {
  __m128i f = _mm_xor_si128(a, _mm_slli_epi32(a, 8));
  f = _mm_xor_si128(f, _mm_slli_epi32(f, 16));
  f = _mm_and_si128(_mm_xor_si128(f, _mm_srli_epi32(f, 4)), _mm_set1_epi32(0x0F000000));
  return _mm_xor_si128(_mm_or_si128(_mm_slli_epi32(a, 4), fixed), _mm_shuffle_epi8(table, f));
}

KX_AVX2 inline __m256i words_avx2(__m256i a, __m256i fixed, __m256i table) {
  __m256i f = _mm256_xor_si256(a, _mm256_slli_epi32(a, 8));
  f = _mm256_xor_si256(f, _mm256_slli_epi32(f, 16));
  f = _mm256_and_si256(_mm256_xor_si256(f, _mm256_srli_epi32(f, 4)), _mm256_set1_epi32(0x0F000000));
  return _mm256_xor_si256(_mm256_or_si256(_mm256_slli_epi32(a, 4), fixed), _mm256_shuffle_epi8(table, f));
}

// Block-start flags of the periods [0, done) from place on, then the
// periods from done on by the portable kernel.
inline void finish(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p, uint32_t done,
                   size_t unit) {
  const uint32_t place = p.phase % kAes3BlockLength;
  for (uint32_t s = place == 0 ? 0 : kAes3BlockLength - place; s < done; s += kAes3BlockLength)
    dst[size_t{s} * 4 * kSlots] |= 8;
  if (done == periods) return;
  kernel_params rest = p;
  rest.phase = (place + done) % kAes3BlockLength;
  kxenc::aes3_331m_kernel(p, kernel_level::scalar)(dst + size_t{done} * 4 * kSlots, src + done * unit, periods - done,
                                                   rest);
}

// A step reads 16 bytes from the period's start (and from 4 W on, with
// more than four slots): the periods whose reads stay in the input.
inline uint32_t vector_periods(uint32_t periods, size_t unit, size_t reach) {
  const size_t total = size_t{periods} * unit;
  if (total < reach) return 0;
  return static_cast<uint32_t>((total - reach) / unit + 1);
}

template <unsigned W, bool BigEndian, unsigned Active>
KX_SSSE3 void pack_ssse3(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  constexpr const spread_331m &s = kSpread<W, BigEndian, Active>;
  const size_t unit = size_t{W} * p.channels;
  const uint32_t n = vector_periods(periods, unit, Active > 4 ? 4 * W + 16 : 16);
  const __m128i table = parity4_table(), low = load16(s.low.data()), high = load16(s.high.data());
  const __m128i fixed_low[2] = {load16(&s.fixed[0][0]), load16(&s.fixed[1][0])};
  const __m128i fixed_high[2] = {load16(&s.fixed[0][4]), load16(&s.fixed[1][4])};
  uint32_t place = p.phase % kAes3BlockLength;
  const uint8_t *in = src;
  uint8_t *out = dst;
  for (uint32_t k = 0; k < n; ++k, in += unit, out += 4 * kSlots) {
    const uint32_t c = channel_status_bit(p.channel_status, place);
    store16(out, words_ssse3(_mm_shuffle_epi8(load16(in), low), fixed_low[c], table));
    if constexpr (Active > 4)
      store16(out + 16, words_ssse3(_mm_shuffle_epi8(load16(in + 4 * W), high), fixed_high[c], table));
    else
      store16(out + 16, _mm_setzero_si128());
    place = place + 1 == kAes3BlockLength ? 0 : place + 1;
  }
  finish(dst, src, periods, p, n, unit);
}

// AVX2: four sample periods a step. With one or two active slots a
// register holds slots 0 and 1 of four periods (two in each lane), with
// three or four slots 0..3 of two periods (one in each lane), with more
// all eight slots of one period (slots 0..3 in lane 0, 4..7 in lane 1).
// The fixed bits of a step's registers are looked up by the step's four
// channel status bits. The layouts of up to 8 channels only: a period is
// then `Active` samples.
template <unsigned W, bool BigEndian, unsigned Active> struct wide_331m {
  static constexpr unsigned kWords = Active <= 2 ? 2 : Active <= 4 ? 4 : 8; // words made per period
  static constexpr unsigned kPeriods = 8 / kWords;                          // periods per register
  static constexpr unsigned kRegisters = 4 / kPeriods;                      // registers per step
  static constexpr unsigned kUnit = Active * W;                             // input bytes per period
  // Where lane 1 reads, from where lane 0 does; and the bytes one
  // register's reads reach.
  static constexpr unsigned kLane1 = kPeriods == 1 ? 4 * W : kPeriods / 2 * kUnit;
  static constexpr unsigned kReach = (kRegisters - 1) * kPeriods * kUnit + kLane1 + 16;
  std::array<uint8_t, 32> spread{};
  // fixed[r][c]: slot numbers, C and C's share of P of register r of a step
  // whose four channel status bits are c.
  std::array<std::array<uint32_t, 8>, 16> fixed[kRegisters]{};
};

template <unsigned W, bool BigEndian, unsigned Active> constexpr wide_331m<W, BigEndian, Active> make_wide() {
  using T = wide_331m<W, BigEndian, Active>;
  T t{};
  for (unsigned w = 0; w < 8; ++w) {
    const unsigned q = w / T::kWords, j = w % T::kWords; // period in the register, slot
    for (unsigned b = 0; b < 4; ++b) t.spread[4 * w + b] = 0x80;
    if (j >= Active) continue;
    // the sample's place from where its lane reads
    const unsigned from = T::kPeriods == 1 ? (j % 4) * W : (q % (T::kPeriods / 2)) * T::kUnit + j * W;
    for (unsigned b = 0; b < W; ++b)
      t.spread[4 * w + b + (W == 2 ? 1 : 0)] = static_cast<uint8_t>(from + (BigEndian ? W - 1 - b : b));
  }
  for (unsigned r = 0; r < T::kRegisters; ++r)
    for (unsigned c = 0; c < 16; ++c)
      for (unsigned w = 0; w < 8; ++w) {
        const unsigned q = w / T::kWords, j = w % T::kWords;
        if (j < Active) t.fixed[r][c][w] = j | ((c >> (r * T::kPeriods + q) & 1u) != 0 ? 0xC0000000u : 0u);
      }
  return t;
}

template <unsigned W, bool BigEndian, unsigned Active>
constexpr wide_331m<W, BigEndian, Active> kWide = make_wide<W, BigEndian, Active>();

template <unsigned W, bool BigEndian, unsigned Active>
KX_AVX2 void pack_avx2(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  using T = wide_331m<W, BigEndian, Active>;
  constexpr const T &t = kWide<W, BigEndian, Active>;
  const size_t total = size_t{periods} * T::kUnit;
  uint32_t n = 0; // periods done four at a time
  if (total >= T::kReach) n = static_cast<uint32_t>((total - T::kReach) / T::kUnit + 1) / 4 * 4;
  const __m256i table = _mm256_broadcastsi128_si256(parity4_table());
  const __m256i spread = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t.spread.data()));
  uint32_t place = p.phase % kAes3BlockLength;
  const uint8_t *in = src;
  uint8_t *out = dst;
  for (uint32_t k = 0; k < n; k += 4, in += 4 * T::kUnit, out += 4 * 4 * kSlots) {
    const uint32_t bits = channel_status_bits(p.channel_status, place, 4);
    for (unsigned r = 0; r < T::kRegisters; ++r) {
      const uint8_t *at = in + r * T::kPeriods * T::kUnit;
      // two broadcast loads and a blend: no lane-crossing shuffle
      const __m256i x = _mm256_blend_epi32(_mm256_broadcastsi128_si256(load16(at)),
                                           _mm256_broadcastsi128_si256(load16(at + T::kLane1)), 0xF0);
      const __m256i fixed = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t.fixed[r][bits].data()));
      const __m256i v = words_avx2(_mm256_shuffle_epi8(x, spread), fixed, table);
      uint8_t *o = out + r * T::kPeriods * 4 * kSlots;
      if constexpr (T::kPeriods == 1) {
        store32(o, v);
      } else if constexpr (T::kPeriods == 2) {
        store32(o, _mm256_permute2x128_si256(v, v, 0x80));
        store32(o + 32, _mm256_permute2x128_si256(v, v, 0x81));
      } else {
        const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
        store32(o, _mm256_zextsi128_si256(_mm_move_epi64(lo)));
        store32(o + 32, _mm256_zextsi128_si256(_mm_srli_si128(lo, 8)));
        store32(o + 64, _mm256_zextsi128_si256(_mm_move_epi64(hi)));
        store32(o + 96, _mm256_zextsi128_si256(_mm_srli_si128(hi, 8)));
      }
    }
    place += 4;
    if (place >= kAes3BlockLength) place -= kAes3BlockLength;
  }
  finish(dst, src, periods, p, n, T::kUnit);
}

// AVX-512: eight sample periods a step, in registers made of the words of
// the active slots of several periods, then stored two periods a register.
// The layouts of up to 8 channels only: a period is then `Active` samples,
// and the periods of one register made at most 48 bytes.
template <unsigned W, bool BigEndian, unsigned Active> struct avx512_tables_331m {
  static constexpr unsigned kWords = Active <= 2 ? 2 : Active <= 4 ? 4 : 8; // words made per period
  static constexpr unsigned kPeriods = 16 / kWords;                         // periods per register made
  static constexpr unsigned kMade = 8 / kPeriods;                           // registers made per step
  static constexpr unsigned kStored = kPeriods / 2;                         // stored per register made
  static constexpr unsigned kUnit = Active * W;                             // input bytes per period
  // Byte permute: from the periods' input bytes to the sixteen words made,
  // each active one the audio value a times 256.
  alignas(64) std::array<uint8_t, 64> spread{};
  uint64_t audio = 0; // the bytes of the words that the permute fills
  // The slot numbers of the words made, and byte 3 of their active words.
  alignas(64) std::array<uint32_t, 16> slots{};
  uint64_t tops = 0;
  // c_matrix[r]: for each 64-bit lane (two words of one period) of
  // register r of a step, the affine matrix that takes the period's bit of
  // the step's eight channel status bits into bits 7 and 6 of a byte: C and
  // its share of P.
  alignas(64) std::array<uint64_t, 8> c_matrix[kMade]{};
  // Dword permute of the words made into stored register o (two periods,
  // eight slots); `stored` the active slots' words there.
  alignas(64) std::array<std::array<uint32_t, 16>, kStored> expand{};
  uint16_t stored = 0;
};

template <unsigned W, bool BigEndian, unsigned Active>
constexpr avx512_tables_331m<W, BigEndian, Active> make_avx512_tables_331m() {
  using T = avx512_tables_331m<W, BigEndian, Active>;
  T t{};
  for (unsigned w = 0; w < 16; ++w) {
    const unsigned q = w / T::kWords, j = w % T::kWords; // period in the register, slot
    if (j >= Active) continue;
    // Byte b of the sample, least significant first, to byte b + 1 of the
    // word (b + 2 at 16 bits, where a is the sample x 256).
    for (unsigned b = 0; b < W; ++b) {
      const unsigned at = 4 * w + b + (W == 2 ? 2 : 1);
      t.spread[at] = static_cast<uint8_t>(q * T::kUnit + j * W + (BigEndian ? W - 1 - b : b));
      t.audio |= uint64_t{1} << at;
    }
    t.slots[w] = j;
    t.tops |= uint64_t{1} << (4 * w + 3);
    for (unsigned r = 0; r < T::kMade; ++r) t.c_matrix[r][w / 2] = uint64_t{0x0101} << (r * T::kPeriods + q);
  }
  for (unsigned o = 0; o < T::kStored; ++o)
    for (unsigned w = 0; w < 16; ++w) {
      const unsigned q = w / kSlots, j = w % kSlots;
      if (j >= Active) continue;
      t.expand[o][w] = (2 * o + q) * T::kWords + j;
      if (o == 0) t.stored = static_cast<uint16_t>(t.stored | 1u << w);
    }
  return t;
}

template <unsigned W, bool BigEndian, unsigned Active>
constexpr avx512_tables_331m<W, BigEndian, Active> kAvx512Tables331m = make_avx512_tables_331m<W, BigEndian, Active>();

// Byte 3 of every 32-bit word.
constexpr uint64_t kTopBytes = 0x8888888888888888u;

// The affine matrix whose product with a byte is the byte's parity in bit
// 7: bit i of the result is the parity of the byte and row byte 7 - i, so
// row byte 0 is all ones and the others zero.
constexpr uint64_t kParityToBit7 = 0xFF;

// The constants of a kernel, in registers.
struct regs_331m {
  __m512i spread, parity;
};

// The sixteen words made from the input bytes in `in`, with their slot
// numbers, C and C's share of P in `fixed`.
template <unsigned W, bool BigEndian, unsigned Active>
KX_AVX512 inline __m512i words_avx512(__m512i in, const regs_331m &k, __m512i fixed) {
  constexpr const avx512_tables_331m<W, BigEndian, Active> &t = kAvx512Tables331m<W, BigEndian, Active>;
  const __m512i x = _mm512_maskz_permutexvar_epi8(t.audio, k.spread, in); // a << 8
  __m512i f;
  if constexpr (W == 2)
    f = _mm512_xor_si512(x, shl32(x, 8));
  else
    f = _mm512_ternarylogic_epi32(x, shl32(x, 8), shl32(x, 16), 0x96);
  const __m512i pa = _mm512_maskz_gf2p8affine_epi64_epi8(kTopBytes, f, k.parity, 0);
  return _mm512_ternarylogic_epi32(shr32(x, 4), pa, fixed, 0x96);
}

// Up to eight periods (eight in every step but the last): the registers
// made, their loads full or exactly their periods' bytes, and the stored
// ones; fixed holds the fixed bits of the registers made.
template <unsigned W, bool BigEndian, unsigned Active, bool Masked>
KX_AVX512 inline void step_avx512(uint8_t *out, const uint8_t *in, const __m512i *fixed, const regs_331m &k,
                                  uint32_t periods = 8) {
  using T = avx512_tables_331m<W, BigEndian, Active>;
  constexpr const T &t = kAvx512Tables331m<W, BigEndian, Active>;
  for (unsigned r = 0; r < T::kMade && r * T::kPeriods < periods; ++r) {
    const uint32_t n = periods - r * T::kPeriods; // periods from this register's first on
    const uint8_t *at = in + r * T::kPeriods * T::kUnit;
    const __m512i x = Masked ? load_first(at, (n < T::kPeriods ? n : T::kPeriods) * T::kUnit) : load64(at);
    const __m512i v = words_avx512<W, BigEndian, Active>(x, k, fixed[r]);
    for (unsigned o = 0; o < T::kStored && 2 * o < n; ++o) {
      uint8_t *to = out + (r * T::kStored + o) * 2 * 4 * kSlots;
      const __m512i s = T::kWords == 8 ? v : _mm512_maskz_permutexvar_epi32(t.stored, load64(t.expand[o].data()), v);
      if (Masked && n - 2 * o < 2)
        store_first(to, s, 4 * kSlots);
      else
        store64(to, s);
    }
  }
}

template <unsigned W, bool BigEndian, unsigned Active>
KX_AVX512 void pack_avx512(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  using T = avx512_tables_331m<W, BigEndian, Active>;
  constexpr const T &t = kAvx512Tables331m<W, BigEndian, Active>;
  const size_t total = size_t{periods} * T::kUnit;
  // The channel status block from the first period's place on: byte i
  // holds the channel status bits of the eight periods of step i.
  uint8_t turned[24];
  for (uint32_t i = 0, place = p.phase % kAes3BlockLength; i < 24; ++i, place = (place + 8) % kAes3BlockLength)
    turned[i] = static_cast<uint8_t>(channel_status_bits(p.channel_status, place, 8));

  // The fixed bits of the registers made, for the steps of one channel
  // status block from the first period's place on (for as many steps as
  // there are): slot numbers, then C and C's share of P by the affine
  // transform of the step's eight bits broadcast to every byte.
  constexpr uint32_t kSteps = kAes3BlockLength / 8;
  const uint32_t steps = periods / 8 + (periods % 8 != 0 ? 1 : 0);
  const uint32_t block_steps = steps < kSteps ? steps : kSteps;
  __m512i fixed[kSteps][T::kMade];
  {
    const __m512i slots = load64(t.slots.data());
    for (uint32_t i = 0; i < block_steps; ++i) {
      const __m512i c = _mm512_set1_epi8(static_cast<char>(turned[i]));
      for (unsigned r = 0; r < T::kMade; ++r)
        fixed[i][r] =
            _mm512_xor_si512(slots, _mm512_maskz_gf2p8affine_epi64_epi8(t.tops, c, load64(t.c_matrix[r].data()), 0));
    }
  }

  const regs_331m k = {load64(t.spread.data()), _mm512_set1_epi64(kParityToBit7)};
  const uint8_t *in = src;
  uint8_t *out = dst;
  uint32_t s = 0, i = 0; // period, step in the block
  // Steps whose full 64-byte loads stay in the input, then steps whose
  // loads take exactly their periods' bytes; the last of these may be
  // short.
  constexpr size_t kLastLoad = (T::kMade - 1) * T::kPeriods * T::kUnit + 64;
  for (; s + 8 <= periods && size_t{s} * T::kUnit + kLastLoad <= total; s += 8) {
    step_avx512<W, BigEndian, Active, false>(out, in, fixed[i], k);
    in += 8 * T::kUnit;
    out += 8 * 4 * kSlots;
    i = i + 1 == kSteps ? 0 : i + 1;
  }
  for (; s < periods; s += 8) {
    step_avx512<W, BigEndian, Active, true>(out, in, fixed[i], k, periods - s < 8 ? periods - s : 8);
    in += 8 * T::kUnit;
    out += 8 * 4 * kSlots;
    i = i + 1 == kSteps ? 0 : i + 1;
  }
  finish(dst, src, periods, p, periods, T::kUnit);
}

template <unsigned W, bool BigEndian, std::size_t... A>
constexpr std::array<kernel_fn, kSlots> ssse3_kernels(std::index_sequence<A...>) {
  return {pack_ssse3<W, BigEndian, A + 1>...};
}
template <unsigned W, bool BigEndian, std::size_t... A>
constexpr std::array<kernel_fn, kSlots> avx2_kernels(std::index_sequence<A...>) {
  return {pack_avx2<W, BigEndian, A + 1>...};
}

template <unsigned W, bool BigEndian, std::size_t... A>
constexpr std::array<kernel_fn, kSlots> avx512_kernels(std::index_sequence<A...>) {
  return {pack_avx512<W, BigEndian, A + 1>...};
}

// By level (SSSE3, AVX2, AVX-512), width (2 or 3 bytes), byte order, active slots - 1.
constexpr std::array<kernel_fn, kSlots> kKernels[3][2][2] = {
    {{ssse3_kernels<2, false>(std::make_index_sequence<kSlots>()),
      ssse3_kernels<2, true>(std::make_index_sequence<kSlots>())},
     {ssse3_kernels<3, false>(std::make_index_sequence<kSlots>()),
      ssse3_kernels<3, true>(std::make_index_sequence<kSlots>())}},
    {{avx2_kernels<2, false>(std::make_index_sequence<kSlots>()),
      avx2_kernels<2, true>(std::make_index_sequence<kSlots>())},
     {avx2_kernels<3, false>(std::make_index_sequence<kSlots>()),
      avx2_kernels<3, true>(std::make_index_sequence<kSlots>())}},
    {{avx512_kernels<2, false>(std::make_index_sequence<kSlots>()),
      avx512_kernels<2, true>(std::make_index_sequence<kSlots>())},
     {avx512_kernels<3, false>(std::make_index_sequence<kSlots>()),
      avx512_kernels<3, true>(std::make_index_sequence<kSlots>())}},
};

} // namespace

kernel_fn aes3_331m_kernel(const kernel_params &p, kernel_level level) {
  if (level < kernel_level::ssse3) return nullptr;
  const uint32_t active = p.channels < 1 ? 1 : p.channels > kSlots ? kSlots : p.channels;
  // The AVX2 and AVX-512 kernels take periods of `active` samples only.
  const bool exact = p.channels == active;
  const unsigned wide = !exact ? 0 : level >= kernel_level::avx512 ? 2 : level >= kernel_level::avx2 ? 1 : 0;
  return kKernels[wide][p.bits == 16 ? 0 : 1][p.big_endian ? 1 : 0][active - 1];
}

} // namespace kxenc::x86

#endif
