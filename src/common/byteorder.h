// Byte-order helpers of the kernels: loads and stores of little- and
// big-endian values of 1 to 8 bytes, the bit-reversal table and the byte
// swap of whole 2- and 3-byte samples.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kxenc {

// Bit order reversal of a byte (AES3 subframes go out least significant bit
// first: a reader of SMPTE 302M groups turns their bytes back with it).
constexpr std::array<uint8_t, 256> kBitReverse = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned r = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (v & (1u << b)) r |= 0x80u >> b;
    t[v] = static_cast<uint8_t>(r);
  }
  return t;
}();

// Sample value of a 2- or 3-byte container, by the host's byte order.
template <unsigned W, bool BigEndian> inline uint32_t load_sample(const uint8_t *p) {
  if constexpr (W == 2) {
    return BigEndian ? (uint32_t{p[0]} << 8 | p[1]) : (uint32_t{p[1]} << 8 | p[0]);
  } else {
    return BigEndian ? (uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2])
                     : (uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
  }
}

// The first N (at most 8) bytes at p as an unsigned number, first byte
// least significant (load_le) or most significant (load_be), and the store
// of the low N bytes of v, least significant first. They go through memcpy
// in pieces of 4, 2 and 1 bytes, which the compiler makes single loads and
// stores (a memcpy of 3, 5, 6 or 7 bytes into one register would go
// through the stack).
namespace detail {

template <typename T> inline uint64_t load_piece(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof v == 8) v = __builtin_bswap64(v);
    if constexpr (sizeof v == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof v == 2) v = __builtin_bswap16(v);
  }
  return v;
}

template <typename T> inline void store_piece(uint8_t *p, uint64_t value) {
  T v = static_cast<T>(value);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof v == 8) v = __builtin_bswap64(v);
    if constexpr (sizeof v == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof v == 2) v = __builtin_bswap16(v);
  }
  std::memcpy(p, &v, sizeof v);
}

} // namespace detail

template <unsigned N> inline uint64_t load_le(const uint8_t *p) {
  static_assert(N <= 8);
  if constexpr (N == 0)
    return 0;
  else if constexpr (N == 8)
    return detail::load_piece<uint64_t>(p);
  else if constexpr (N >= 4)
    return detail::load_piece<uint32_t>(p) | load_le<N - 4>(p + 4) << 32;
  else if constexpr (N >= 2)
    return detail::load_piece<uint16_t>(p) | load_le<N - 2>(p + 2) << 16;
  else
    return p[0];
}

template <unsigned N> inline uint64_t load_be(const uint8_t *p) {
  static_assert(N >= 1 && N <= 8);
  return __builtin_bswap64(load_le<N>(p)) >> (64 - 8 * N);
}

template <unsigned N> inline void store_le(uint8_t *p, uint64_t v) {
  static_assert(N <= 8);
  if constexpr (N == 8) {
    detail::store_piece<uint64_t>(p, v);
  } else if constexpr (N >= 4) {
    detail::store_piece<uint32_t>(p, v);
    store_le<N - 4>(p + 4, v >> 32);
  } else if constexpr (N >= 2) {
    detail::store_piece<uint16_t>(p, v);
    store_le<N - 2>(p + 2, v >> 16);
  } else if constexpr (N == 1) {
    p[0] = static_cast<uint8_t>(v);
  }
}

// Sample value of a 2- or 3-byte container, as load_sample; a 3-byte
// sample is read with one 4-byte load where `wide` says that the byte after
// it still belongs to the input.
template <unsigned W, bool BigEndian> inline uint32_t load_sample_wide(const uint8_t *p, bool wide) {
  if constexpr (W == 2) {
    return load_sample<2, BigEndian>(p);
  } else if (wide) {
    const auto v = static_cast<uint32_t>(load_le<4>(p));
    return BigEndian ? __builtin_bswap32(v) >> 8 : v & 0xFFFFFFu;
  } else {
    return load_sample<3, BigEndian>(p);
  }
}

namespace detail {

// Byte p of eight 3-byte samples (24 bytes) is the first, middle or last
// byte of its sample as p mod 3 is 0, 1 or 2: the mask of word w (bytes
// 8 w .. 8 w + 7, read least significant first) that holds bytes of class c.
constexpr uint64_t swap3_mask(unsigned w, unsigned c) {
  uint64_t m = 0;
  for (unsigned b = 0; b < 8; ++b)
    if ((8 * w + b) % 3 == c) m |= uint64_t{0xFF} << (8 * b);
  return m;
}

// Reverses the byte order of eight 3-byte samples, 24 bytes, as three
// 64-bit words: a sample's first byte takes the byte two places on, its
// last the byte two places back, its middle byte stays. All of the input
// is read before anything is written, so dst may be src itself.
inline void swap3_block(uint8_t *dst, const uint8_t *src) {
  const uint64_t a = load_le<8>(src), b = load_le<8>(src + 8), c = load_le<8>(src + 16);
  store_le<8>(dst, (a & swap3_mask(0, 1)) | ((a >> 16 | b << 48) & swap3_mask(0, 0)) | (a << 16 & swap3_mask(0, 2)));
  store_le<8>(dst + 8, (b & swap3_mask(1, 1)) | ((b >> 16 | c << 48) & swap3_mask(1, 0)) |
                           ((b << 16 | a >> 48) & swap3_mask(1, 2)));
  store_le<8>(dst + 16,
              (c & swap3_mask(2, 1)) | (c >> 16 & swap3_mask(2, 0)) | ((c << 16 | b >> 48) & swap3_mask(2, 2)));
}

// Byte reversal of whole 2-byte samples between buffers that do not
// overlap, and in place; simple loops the compiler vectorises.
inline void swap2_distinct(uint8_t *__restrict dst, const uint8_t *__restrict src, size_t samples) {
  for (size_t i = 0; i < samples; ++i) {
    dst[2 * i] = src[2 * i + 1];
    dst[2 * i + 1] = src[2 * i];
  }
}

inline void swap2_in_place(uint8_t *p, size_t samples) {
  for (size_t i = 0; i < samples; ++i) {
    const uint8_t first = p[2 * i];
    p[2 * i] = p[2 * i + 1];
    p[2 * i + 1] = first;
  }
}

} // namespace detail

// Copies `samples` samples of W bytes from src to dst reversing each one's
// byte order; dst is either src itself (in place) or a buffer that does not
// overlap it. 3-byte samples go eight at a time as three 64-bit words, each
// step reading its samples before it writes them, so that one loop serves
// both cases.
template <unsigned W> inline void copy_swapped(uint8_t *dst, const uint8_t *src, size_t samples) {
  static_assert(W == 2 || W == 3);
  if constexpr (W == 3) {
    size_t i = 0;
    for (; i + 8 <= samples; i += 8) detail::swap3_block(dst + 3 * i, src + 3 * i);
    for (; i < samples; ++i) store_le<3>(dst + 3 * i, load_be<3>(src + 3 * i));
  } else if (dst == src) {
    detail::swap2_in_place(dst, samples);
  } else {
    detail::swap2_distinct(dst, src, samples);
  }
}

} // namespace kxenc
