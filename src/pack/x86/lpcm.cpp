// The byte swap of HDMV and Standard LPCM (and DVD LPCM at 16 bits) with
// byte shuffles. 2-byte samples: 16 (SSSE3) or 32 (AVX2) bytes a shuffle,
// each step in place over its own bytes (64-byte shuffles, AVX-512, run no
// faster at these frame sizes: 2-byte samples stay with AVX2 there). 3-byte
// samples between distinct buffers: four samples a 16-byte shuffle (SSSE3),
// or 96-byte blocks of 32-byte shuffles of the input from 2 bytes before
// and after (AVX2), each block read before the one ahead of it is written,
// so that in place no load overlaps a store just made (the framer converts
// staged frames in place); SSSE3 in place: exact 48-byte blocks. AVX-512,
// in place as between distinct buffers: 21 samples (63 bytes) a byte
// permute across one 64-byte load, registers 63 bytes apart, each stored
// whole with its 64th byte, the first of the next register, as it came,
// and each loaded before the store ahead of it that covers that byte. The
// last bytes go by a masked load and store of exactly them, the last store
// of the call: a load that meets the 64 bytes of a masked store made
// before it waits for the store to reach the cache, even where it reads
// only bytes the mask left out.
#include "pack/x86/simd.h"

#ifdef KX_X86_KERNELS

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kxenc::x86 {
namespace {

// The last few samples, one by one; dst may be src.
template <unsigned W> inline void swap_tail(uint8_t *dst, const uint8_t *src, size_t i, size_t n) {
  for (; i < n; i += W) {
    const uint8_t a = src[i], c = src[i + W - 1];
    dst[i] = c;
    if constexpr (W == 3) dst[i + 1] = src[i + 1];
    dst[i + W - 1] = a;
  }
}

KX_SSSE3 inline __m128i swap2_mask() { return _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14); }
// Four 3-byte samples reversed, bytes 12..15 kept as they are.
KX_SSSE3 inline __m128i swap3_mask() { return _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15); }

// Shuffle steps of Step bytes from byte i on, four at a time while they
// last; each step reads and writes 16 bytes. Returns where it stopped.
// 2-byte samples go 16 bytes a step, 3-byte samples 12 (four samples a
// shuffle, the last 4 bytes of each step rewritten by the next).
template <size_t Step>
KX_SSSE3 inline size_t shuffle_steps_ssse3(uint8_t *dst, const uint8_t *src, size_t i, size_t n, __m128i m) {
  for (; i + 3 * Step + 16 <= n; i += 4 * Step)
    for (size_t k = 0; k < 4 * Step; k += Step) store16(dst + i + k, _mm_shuffle_epi8(load16(src + i + k), m));
  for (; i + 16 <= n; i += Step) store16(dst + i, _mm_shuffle_epi8(load16(src + i), m));
  return i;
}

KX_SSSE3 inline size_t swap2_steps_ssse3(uint8_t *dst, const uint8_t *src, size_t i, size_t n) {
  return shuffle_steps_ssse3<16>(dst, src, i, n, swap2_mask());
}
KX_SSSE3 inline size_t swap3_steps_ssse3(uint8_t *dst, const uint8_t *src, size_t i, size_t n) {
  return shuffle_steps_ssse3<12>(dst, src, i, n, swap3_mask());
}

// 48 bytes (16 samples) exactly: three loads, three stores. Output byte P
// is input byte P + 2, P or P - 2 as P is the first, middle or last byte
// of its sample; each output register is the or of the shuffles of the
// loads it draws on. It reads nothing beyond its 48 bytes and all of them
// before it writes, so it runs in place without a store ahead of a load
// that overlaps it.
struct swap3_exact_masks {
  std::array<std::array<std::array<uint8_t, 16>, 3>, 3> m{}; // [output][load]
  std::array<std::array<bool, 3>, 3> used{};
};

constexpr swap3_exact_masks make_swap3_exact() {
  swap3_exact_masks t{};
  for (auto &out : t.m)
    for (auto &load : out)
      for (auto &b : load) b = 0x80;
  for (unsigned pos = 0; pos < 48; ++pos) {
    const unsigned from = pos + 2 - 2 * (pos % 3);
    t.m[pos / 16][from / 16][pos % 16] = static_cast<uint8_t>(from % 16);
    t.used[pos / 16][from / 16] = true;
  }
  return t;
}
constexpr swap3_exact_masks kSwap3Exact = make_swap3_exact();

template <unsigned Out> KX_SSSE3 inline __m128i swap3_exact_out(const __m128i v[3]) {
  constexpr const swap3_exact_masks &t = kSwap3Exact;
  __m128i r = _mm_setzero_si128();
  if constexpr (t.used[Out][0]) r = _mm_or_si128(r, _mm_shuffle_epi8(v[0], load16(t.m[Out][0].data())));
  if constexpr (t.used[Out][1]) r = _mm_or_si128(r, _mm_shuffle_epi8(v[1], load16(t.m[Out][1].data())));
  if constexpr (t.used[Out][2]) r = _mm_or_si128(r, _mm_shuffle_epi8(v[2], load16(t.m[Out][2].data())));
  return r;
}

KX_SSSE3 inline void swap3_exact_block(uint8_t *dst, const uint8_t *src) {
  const __m128i v[3] = {load16(src), load16(src + 16), load16(src + 32)};
  const __m128i a = swap3_exact_out<0>(v), b = swap3_exact_out<1>(v), c = swap3_exact_out<2>(v);
  store16(dst, a);
  store16(dst + 16, b);
  store16(dst + 32, c);
}

// In place from byte i on: exact blocks, then 12-byte steps that store
// exactly their 12 bytes, then sample by sample.
KX_SSSE3 inline void swap3_in_place(uint8_t *p, size_t i, size_t n) {
  for (; i + 48 <= n; i += 48) swap3_exact_block(p + i, p + i);
  const __m128i m = swap3_mask();
  for (; i + 16 <= n; i += 12) {
    const __m128i v = _mm_shuffle_epi8(load16(p + i), m);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p + i), v);
    const auto last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
    std::memcpy(p + i + 8, &last, 4);
  }
  swap_tail<3>(p, p, i, n);
}

// Distinct buffers: 12-byte steps, then one exact block ending with the
// buffers (it writes some bytes again, with the same values).
KX_SSSE3 inline void swap3_distinct_finish(uint8_t *dst, const uint8_t *src, size_t i, size_t n) {
  i = swap3_steps_ssse3(dst, src, i, n);
  if (i == n) return;
  if (n >= 48)
    swap3_exact_block(dst + n - 48, src + n - 48);
  else
    swap_tail<3>(dst, src, i, n);
}

template <unsigned W>
KX_SSSE3 void swap_ssse3(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  const size_t n = size_t{periods} * p.channels * W;
  if constexpr (W == 2) {
    swap_tail<2>(dst, src, swap2_steps_ssse3(dst, src, 0, n), n);
  } else if (dst == src) {
    swap3_in_place(dst, 0, n);
  } else {
    swap3_distinct_finish(dst, src, 0, n);
  }
}

// AVX2, 2-byte samples: 32 bytes a shuffle.
KX_AVX2 void swap2_avx2(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  const size_t n = size_t{periods} * p.channels * 2;
  size_t i = 0;
  const __m256i m = _mm256_broadcastsi128_si256(swap2_mask());
  for (; i + 128 <= n; i += 128)
    for (size_t k = 0; k < 128; k += 32) store32(dst + i + k, _mm256_shuffle_epi8(load32(src + i + k), m));
  for (; i + 32 <= n; i += 32) store32(dst + i, _mm256_shuffle_epi8(load32(src + i), m));
  swap_tail<2>(dst, src, swap2_steps_ssse3(dst, src, i, n), n);
}

// AVX2, 3-byte samples: 96 bytes (32 samples) a block of three 32-byte
// stores. Output byte P of a block is input byte P + 2, P or P - 2 as P is
// the first, middle or last byte of its sample; so each 16-byte lane of
// output is the or of two shuffles, of the input from 2 bytes before it and
// from 2 bytes after it. A block uses only its own 96 bytes: the two bytes
// read before it and after it are never used. The first block of a call
// reads its first lane from the block's start instead (and the last its
// last lane up to the block's end), so that no read crosses the input's
// ends. Each block is read whole before the one ahead of it is written:
// in place, no load meets a store just made to the bytes it reads.
struct swap3_block_masks {
  std::array<std::array<uint8_t, 32>, 3> before{}, after{}; // by step of the block
  std::array<uint8_t, 32> before_first{}, after_last{};     // of the first and the last block
};

constexpr swap3_block_masks make_swap3_block() {
  swap3_block_masks m{};
  for (unsigned t = 0; t < 3; ++t)
    for (unsigned k = 0; k < 32; ++k) {
      const unsigned pos = 32 * t + k, lane_k = k % 16; // in the block; in the lane
      const int d = 2 - 2 * static_cast<int>(pos % 3);
      const int from_before = static_cast<int>(lane_k) + d + 2, from_after = static_cast<int>(lane_k) + d - 2;
      m.before[t][k] = from_before <= 15 ? static_cast<uint8_t>(from_before) : 0x80;
      m.after[t][k] = from_before <= 15 ? 0x80 : static_cast<uint8_t>(from_after);
    }
  // The first lane read from the block's start, the last up to its end: the
  // same bytes 2 places lower and higher in their registers.
  m.before_first = m.before[0];
  for (unsigned k = 0; k < 16; ++k)
    if (m.before_first[k] != 0x80) m.before_first[k] = static_cast<uint8_t>(m.before_first[k] - 2);
  m.after_last = m.after[2];
  for (unsigned k = 16; k < 32; ++k)
    if (m.after_last[k] != 0x80) m.after_last[k] = static_cast<uint8_t>(m.after_last[k] + 2);
  return m;
}
constexpr swap3_block_masks kSwap3Block = make_swap3_block();
static_assert([] {
  for (unsigned k = 0; k < 16; ++k)
    if ((kSwap3Block.before_first[k] != 0x80 && kSwap3Block.before_first[k] > 15) ||
        (kSwap3Block.after_last[16 + k] != 0x80 && kSwap3Block.after_last[16 + k] > 15))
      return false;
  return true;
}());

using x86::load32;
KX_AVX2 inline __m256i load32(const std::array<uint8_t, 32> &a) { return load32(a.data()); }
KX_AVX2 inline __m256i load2x16(const uint8_t *lane0, const uint8_t *lane1) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(lane0)), load16(lane1), 1);
}

struct swap3_block_regs {
  __m256i b0, a0, b1, a1, b2, a2, b0_first, a2_last;
};

// One block at s, its first load x0 made already (where its first step's
// lanes start 2 bytes before the block, and from the block's start for the
// first block). Where a block follows, its first load is made before this
// block's last store, which overlaps it, and left in x0.
template <bool First, bool Last>
KX_AVX2 inline void swap3_block(uint8_t *d, const uint8_t *s, __m256i &x0, const uint8_t *next,
                                const swap3_block_regs &r) {
  const __m256i y0 = load32(s + 2), x1 = load32(s + 30), y1 = load32(s + 34), x2 = load32(s + 62);
  const __m256i y2 = Last ? load2x16(s + 66, s + 80) : load32(s + 66);
  const __m256i o0 = _mm256_or_si256(_mm256_shuffle_epi8(x0, First ? r.b0_first : r.b0), _mm256_shuffle_epi8(y0, r.a0));
  const __m256i o1 = _mm256_or_si256(_mm256_shuffle_epi8(x1, r.b1), _mm256_shuffle_epi8(y1, r.a1));
  const __m256i o2 = _mm256_or_si256(_mm256_shuffle_epi8(x2, r.b2), _mm256_shuffle_epi8(y2, Last ? r.a2_last : r.a2));
  store32(d, o0);
  store32(d + 32, o1);
  if (next != nullptr) x0 = load32(next - 2);
  store32(d + 64, o2);
}

KX_AVX2 void swap3_avx2(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  const size_t n = size_t{periods} * p.channels * 3;
  if (n < 96) {
    if (dst == src)
      swap3_in_place(dst, 0, n);
    else
      swap3_distinct_finish(dst, src, 0, n);
    return;
  }
  const swap3_block_regs r = {load32(kSwap3Block.before[0]),    load32(kSwap3Block.after[0]),
                              load32(kSwap3Block.before[1]),    load32(kSwap3Block.after[1]),
                              load32(kSwap3Block.before[2]),    load32(kSwap3Block.after[2]),
                              load32(kSwap3Block.before_first), load32(kSwap3Block.after_last)};
  // Whole blocks: block i reads [i - 2, i + 98) unless it is the first or
  // the last one, which end 2 bytes short (i + 98 > n).
  __m256i x0 = load2x16(src, src + 14);
  size_t i = 96;
  if (n < 98) {
    swap3_block<true, true>(dst, src, x0, nullptr, r);
  } else {
    bool more = i + 96 <= n;
    swap3_block<true, false>(dst, src, x0, more ? src + i : nullptr, r);
    for (; more; i += 96) {
      more = i + 192 <= n;
      if (i + 98 <= n)
        swap3_block<false, false>(dst + i, src + i, x0, more ? src + i + 96 : nullptr, r);
      else
        swap3_block<false, true>(dst + i, src + i, x0, nullptr, r);
    }
  }
  if (i == n) return;
  // The last samples: in place in exact steps; between distinct buffers
  // one more block, ending with the buffers (it writes some bytes again,
  // with the same values).
  if (dst == src) {
    swap3_in_place(dst, i, n);
  } else {
    const size_t last = n - 96;
    x0 = load32(src + last - 2);
    swap3_block<false, true>(dst + last, src + last, x0, nullptr, r);
  }
}

using x86::load64;
KX_AVX512 inline __m512i load64(const std::array<uint8_t, 64> &a) { return load64(a.data()); }

// AVX-512, 3-byte samples: 21 samples (63 bytes) a byte permute across one
// 64-byte register (VBMI). Output byte P is input byte P + 2, P or P - 2 as
// P is the first, middle or last byte of its sample; byte 63, the first of
// the next register's samples, stays as it came. Registers start 63 bytes
// apart, each stored whole: its last byte writes that input byte back
// unchanged (in place) or is written again by the next register (between
// distinct buffers). The loads run one register ahead of the stores, so
// that the byte two registers share is read before it is written: no load
// meets a store made before it (with masked 63-byte stores instead, each
// load would meet the 64 bytes of the one before and wait for it). Regs
// registers a step while they last, then one at a time; the last 3..63
// bytes by a masked load and store of exactly them.
constexpr std::array<uint8_t, 64> make_swap3_wide() {
  std::array<uint8_t, 64> t{};
  for (unsigned pos = 0; pos < 64; ++pos) t[pos] = static_cast<uint8_t>(pos < 63 ? pos + 2 - 2 * (pos % 3) : pos);
  return t;
}
constexpr std::array<uint8_t, 64> kSwap3Wide = make_swap3_wide();

template <unsigned Regs>
KX_AVX512 void swap3_avx512(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  const size_t n = size_t{periods} * p.channels * 3;
  const __m512i m = load64(kSwap3Wide);
  if (n < 64) {
    store_first(dst, permute_bytes(m, load_first(src, n)), n);
    return;
  }
  __m512i x = load64(src); // the register at i
  size_t i = 0;
  for (; i + 63 * Regs + 64 <= n; i += 63 * Regs) {
    __m512i y[Regs]; // the registers at i + 63, i + 126, ...
    for (unsigned k = 0; k < Regs; ++k) y[k] = load64(src + i + 63 * (k + 1));
    store64(dst + i, permute_bytes(m, x));
    for (unsigned k = 0; k + 1 < Regs; ++k) store64(dst + i + 63 * (k + 1), permute_bytes(m, y[k]));
    x = y[Regs - 1];
  }
  for (; i + 63 + 64 <= n; i += 63) {
    const __m512i y = load64(src + i + 63);
    store64(dst + i, permute_bytes(m, x));
    x = y;
  }
  // i + 64 <= n < i + 127, and n - i a multiple of 3: 3..63 bytes after
  // the register at i.
  const size_t last = n - i - 63;
  const __m512i y = load_first(src + i + 63, last);
  store64(dst + i, permute_bytes(m, x));
  store_first(dst + i + 63, permute_bytes(m, y), last);
}

} // namespace

kernel_fn swap_sample_bytes_kernel(const kernel_params &p, kernel_level level) {
  if (p.big_endian || level < kernel_level::ssse3) return nullptr;
  if (level >= kernel_level::avx512 && p.bits != 16) return swap3_avx512<3>;
  if (level >= kernel_level::avx2) return p.bits == 16 ? swap2_avx2 : swap3_avx2;
  return p.bits == 16 ? swap_ssse3<2> : swap_ssse3<3>;
}

} // namespace kxenc::x86

#endif
