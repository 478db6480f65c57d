// SMPTE 382M: one frame per video frame; each interleaved input frame
// becomes one block per channel, channel 0 first, each block holding that
// channel's samples in time order, least significant byte first (2 bytes
// at 16 bits, 3 at 20 and 24 bits, a 20-bit sample in its container as it
// stands). No header, no added bits.
//
// Any non-zero 16-bit channel count is served: the block of channel k starts
// at k x B, reached by stepping B bytes per channel, so no table of block
// starts limits the count. Frame sizes stay within 32 bits (aes3_plan.cpp
// proves the largest).
#include <cstddef>
#include <cstdint>

#include "common/byteorder.h"
#include "format/aes3.h"
#include "format/formats.h"
#include "pack/backends.h"
#include "pack/x86/lookups.h"

namespace kxenc {
namespace {

// ---------------------------------------------------------------------------
// The definition
// ---------------------------------------------------------------------------

// Byte b of sample period s of channel k goes to byte s x w + b of block k,
// B = periods x w bytes long; it is byte b of the input sample, or byte
// w - 1 - b when the host's samples come most significant byte first.
void aes3_split_382m_reference(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  const uint32_t w = sample_bytes(p.bits);
  const size_t block = size_t{periods} * w;
  for (size_t s = 0; s < periods; ++s)
    for (size_t k = 0; k < p.channels; ++k)
      for (uint32_t b = 0; b < w; ++b)
        dst[k * block + s * w + b] = src[(s * p.channels + k) * w + (p.big_endian ? w - 1 - b : b)];
}

// ---------------------------------------------------------------------------
// The portable kernel
// ---------------------------------------------------------------------------

// A sample of channel k as the output wants it, least significant byte
// first: the input sample, its bytes reversed when they came most
// significant first. `wide` allows a 3-byte sample to be read with one
// 4-byte load, when the byte after it still belongs to the input.
template <unsigned W, bool BigEndian> inline uint64_t sample_382m(const uint8_t *p, bool wide) {
  return load_sample_wide<W, BigEndian>(p, wide);
}

// The block of one channel: its n samples, one every `unit` input bytes from
// src, written one after the other from dst. Four samples at a time go
// out with 8-byte stores (one at 16 bits, an 8- and a 4-byte one at 24
// bits); `wide_end` is the number of the block's first samples that may be
// read with 4-byte loads.
template <unsigned W, bool BigEndian>
inline void block_382m(uint8_t *dst, const uint8_t *src, uint32_t n, std::size_t unit, uint32_t wide_end) {
  uint32_t i = 0;
  for (const uint32_t fours = wide_end / 4 * 4; i < fours; i += 4) {
    const uint64_t s0 = sample_382m<W, BigEndian>(src, true);
    const uint64_t s1 = sample_382m<W, BigEndian>(src + unit, true);
    const uint64_t s2 = sample_382m<W, BigEndian>(src + 2 * unit, true);
    const uint64_t s3 = sample_382m<W, BigEndian>(src + 3 * unit, true);
    if constexpr (W == 2) {
      store_le<8>(dst, s0 | s1 << 16 | s2 << 32 | s3 << 48);
    } else {
      store_le<8>(dst, s0 | s1 << 24 | s2 << 48);
      store_le<4>(dst + 8, s2 >> 16 | s3 << 8);
    }
    src += 4 * unit;
    dst += 4 * W;
  }
  for (; i < n; ++i) {
    store_le<W>(dst, sample_382m<W, BigEndian>(src, i < wide_end));
    src += unit;
    dst += W;
  }
}

// The blocks of four channels at 16 bits: four sample periods of the four
// (one 8-byte load each, channel k in the low 16 bits) are transposed into
// four samples of each channel (one 8-byte store each), first the 16-bit
// halves of period pairs, then the 32-bit halves. The n mod 4 last periods
// are left to block_382m.
template <bool BigEndian>
inline uint32_t quad_382m(uint8_t *dst, std::size_t block, const uint8_t *src, uint32_t n, std::size_t unit) {
  constexpr uint64_t kEven16 = 0x0000FFFF0000FFFFu, kLow32 = 0x00000000FFFFFFFFu;
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint64_t r[4];
    for (unsigned p = 0; p < 4; ++p) {
      r[p] = load_le<8>(src + p * unit);
      if constexpr (BigEndian) r[p] = (r[p] >> 8 & 0x00FF00FF00FF00FFu) | (r[p] & 0x00FF00FF00FF00FFu) << 8;
    }
    // Channels 0 and 2, then 1 and 3, of periods 0 and 1, and of 2 and 3.
    const uint64_t a02 = (r[0] & kEven16) | (r[1] & kEven16) << 16;
    const uint64_t a13 = (r[0] >> 16 & kEven16) | (r[1] & ~kEven16);
    const uint64_t b02 = (r[2] & kEven16) | (r[3] & kEven16) << 16;
    const uint64_t b13 = (r[2] >> 16 & kEven16) | (r[3] & ~kEven16);
    store_le<8>(dst, (a02 & kLow32) | b02 << 32);
    store_le<8>(dst + block, (a13 & kLow32) | b13 << 32);
    store_le<8>(dst + 2 * block, a02 >> 32 | (b02 & ~kLow32));
    store_le<8>(dst + 3 * block, a13 >> 32 | (b13 & ~kLow32));
    src += 4 * unit;
    dst += 8;
  }
  return i;
}

// Channel by channel, so that every block is written straight through, in
// stretches of sample periods of about 4 KiB of input (a multiple of 4
// periods), so that the input of a stretch is still at hand in the cache
// for the next channel. At 16 bits the channels go four at a time while
// four remain.
template <unsigned W, bool BigEndian>
void aes3_split_382m(uint8_t *out, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  constexpr std::size_t kStretchBytes = 4096;
  const std::size_t channels = p.channels;
  const std::size_t block = std::size_t{periods} * W;
  const std::size_t unit = W * channels;
  const uint32_t stretch = unit < kStretchBytes / 4 ? static_cast<uint32_t>(kStretchBytes / unit / 4 * 4) : 4;
  for (uint32_t first = 0; first < periods; first += stretch) {
    const uint32_t n = periods - first < stretch ? periods - first : stretch;
    const uint8_t *in = src + first * unit;
    uint8_t *dst = out + first * W;
    std::size_t k = 0;
    if constexpr (W == 2) {
      for (; k + 4 <= channels; k += 4) {
        // The 8-byte loads end with channel k + 3, within the input.
        const uint32_t done = quad_382m<BigEndian>(dst + k * block, block, in + k * W, n, unit);
        if (done == n) continue;
        for (std::size_t c = k; c < k + 4; ++c) {
          const uint32_t wide_end = c + 1 < channels || first + n < periods ? n : n - 1;
          block_382m<W, BigEndian>(dst + c * block + done * W, in + done * unit + c * W, n - done, unit,
                                   wide_end - done);
        }
      }
    }
    for (; k < channels; ++k) {
      // Only the last sample of the last channel ends the input.
      const uint32_t wide_end = k + 1 < channels || first + n < periods ? n : n - 1;
      block_382m<W, BigEndian>(dst + k * block, in + k * W, n, unit, wide_end);
    }
  }
}

} // namespace

kernel_fn aes3_382m_kernel(const kernel_params &p, kernel_level level) {
  if (level == kernel_level::reference) return aes3_split_382m_reference;
  if (kernel_fn k = x86::aes3_382m_kernel(p, level)) return k;
  if (p.bits == 16) return p.big_endian ? aes3_split_382m<2, true> : aes3_split_382m<2, false>;
  return p.big_endian ? aes3_split_382m<3, true> : aes3_split_382m<3, false>;
}

plan_refusal aes3_382m_plan(const stream_config &c, frame_plan &p) {
  const uint32_t unit = sample_bytes(c.bits) * c.channels;
  return aes3_plan_frames(c, unit, unit, p);
}

} // namespace kxenc
