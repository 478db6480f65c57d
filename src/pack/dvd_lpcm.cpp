// DVD LPCM: an 8-byte "LPCM" stream header, then frames of 80 (48 kHz) or
// 160 (96 kHz) sample periods, 1/600 s each. 16-bit samples go out
// big-endian; 20- and 24-bit samples are split into their 16-bit part (H, M)
// and a low part, and for every pair of sample periods A, B the low parts
// are gathered behind the 16-bit parts:
//
//   20 bits: H M of A0..A(N-1), H M of B0..B(N-1), then the upper nibbles of
//            L of A0..A(N-1), B0..B(N-1), two to a byte, earlier one high
//            (with an odd N one byte holds the last of A and the first of B)
//   24 bits: H M of A, H M of B, L of A, L of B
//
// The input is staged in in_buf at every width, the 16-bit byte swap
// included; the last frame is padded with silence.
#include <array>
#include <cstddef>
#include <utility>

#include "common/byteorder.h"
#include "format/formats.h"
#include "format/frame_tables.h"
#include "format/geometry.h"
#include "pack/backends.h"
#include "pack/x86/lookups.h"

namespace kxenc {
namespace {

// ---------------------------------------------------------------------------
// The definition
// ---------------------------------------------------------------------------

// The bytes of a 3-byte input sample, most significant first.
struct hml {
  uint8_t h, m, l;
};
hml sample_hml(const uint8_t *s, bool big_endian) { return big_endian ? hml{s[0], s[1], s[2]} : hml{s[2], s[1], s[0]}; }

// One group of two sample periods, A then B, of N 3-byte samples each.
void dvd_pack_reference(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  const uint32_t n = p.channels;
  for (uint32_t g = 0; g < periods / 2; ++g) {
    const uint8_t *a = src + size_t{g} * 6 * n;
    const uint8_t *b = a + 3 * n;
    auto sample = [&](uint32_t k) { return sample_hml(k < n ? a + 3 * k : b + 3 * (k - n), p.big_endian); };
    uint8_t *out = dst + size_t{g} * (p.bits == 20 ? 5 : 6) * n;
    // H M of A's samples, then of B's
    for (uint32_t k = 0; k < 2 * n; ++k) {
      *out++ = sample(k).h;
      *out++ = sample(k).m;
    }
    if (p.bits == 20) {
      // upper nibbles of L, two to a byte, the earlier sample high
      for (uint32_t k = 0; k < 2 * n; k += 2)
        *out++ = static_cast<uint8_t>((sample(k).l & 0xF0u) | sample(k + 1).l >> 4);
    } else {
      // L of A's samples, then of B's
      for (uint32_t k = 0; k < 2 * n; ++k) *out++ = sample(k).l;
    }
  }
}

void dvd_reference(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  if (p.bits == 16)
    swap_sample_bytes_kernel(p, kernel_level::reference)(dst, src, periods, p);
  else
    dvd_pack_reference(dst, src, periods, p);
}

// ---------------------------------------------------------------------------
// The portable kernels
// ---------------------------------------------------------------------------

// Byte position of L (least significant) in a 3-byte input sample; H is
// at the other end and M is byte 1 in either order.
template <bool BigEndian> constexpr unsigned kLowByteAt = BigEndian ? 2 : 0;

// The 16-bit parts of two consecutive 3-byte input samples X, Y at p as
// the 4 output bytes Hx Mx Hy My, read least significant byte first. In
// big-endian input H M lead each sample; in little-endian input M H are its
// bytes 1 and 2, so My Hy Mx Hx is gathered and byte-reversed.
template <bool BigEndian> inline uint32_t pair_hm(const uint8_t *p) {
  if constexpr (BigEndian)
    return static_cast<uint32_t>(load_le<2>(p) | load_le<2>(p + 3) << 16);
  else
    return __builtin_bswap32(static_cast<uint32_t>(load_le<2>(p + 4) | load_le<2>(p + 1) << 16));
}

// 20 and 24 bits: each pair of sample periods (6 x N input bytes) becomes
// 5 x N or 6 x N bytes. The 2 x N samples of a pair of periods, A then B,
// go two at a time: their 16-bit parts fill the first 4 x N bytes in input
// order, and their L bytes (at 20 bits the upper nibbles of two of them in
// one byte, the earlier high) the N or 2 x N that follow. Channels is N,
// or 0 to take it from the parameters.
template <unsigned Bits, bool BigEndian, unsigned Channels>
void dvd_pack(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  const uint32_t n = Channels != 0 ? Channels : p.channels;
  constexpr uint32_t kGroupOut = Bits == 20 ? 5 : 6;
  for (uint32_t g = 0; g < periods / 2; ++g, src += 6 * n, dst += kGroupOut * n) {
    uint8_t *low = dst + 4 * n;
    for (uint32_t k = 0; k < n; ++k) {
      const uint8_t *x = src + 6 * k;
      store_le<4>(dst + 4 * k, pair_hm<BigEndian>(x));
      if constexpr (Bits == 20)
        low[k] = static_cast<uint8_t>((x[kLowByteAt<BigEndian>] & 0xF0u) | x[3 + kLowByteAt<BigEndian>] >> 4);
      else
        store_le<2>(low + 2 * k, x[kLowByteAt<BigEndian>] | uint32_t{x[3 + kLowByteAt<BigEndian>]} << 8);
    }
  }
}

// The packers of one width and byte order for 1 to 8 channels (the counts
// DVD LPCM admits, which the loops are unrolled for), then for any count.
template <unsigned Bits, bool BigEndian, std::size_t... N>
constexpr std::array<kernel_fn, 9> packers(std::index_sequence<N...>) {
  return {dvd_pack<Bits, BigEndian, N + 1>..., dvd_pack<Bits, BigEndian, 0>};
}
constexpr auto kPack20 = packers<20, false>(std::make_index_sequence<8>());
constexpr auto kPack20Be = packers<20, true>(std::make_index_sequence<8>());
constexpr auto kPack24 = packers<24, false>(std::make_index_sequence<8>());
constexpr auto kPack24Be = packers<24, true>(std::make_index_sequence<8>());

} // namespace

kernel_fn dvd_kernel(const kernel_params &p, kernel_level level) {
  if (level == kernel_level::reference) return dvd_reference;
  if (p.bits == 16) return swap_sample_bytes_kernel(p, level);
  if (kernel_fn k = x86::dvd_kernel(p, level)) return k;
  const uint32_t k = p.channels >= 1 && p.channels <= 8 ? p.channels - 1 : 8;
  if (p.bits == 20) return (p.big_endian ? kPack20Be : kPack20)[k];
  return (p.big_endian ? kPack24Be : kPack24)[k];
}

lpcm_stream_header lpcm_stream_header_of(const stream_config &c, uint8_t kind) {
  const pcm_a_settings &s = c.settings;
  lpcm_stream_header h;
  h.mute = static_cast<uint8_t>(s.mute_flag & 1);
  h.bits_code = static_cast<uint8_t>(s.bits_code & 3);
  h.channels = static_cast<uint8_t>(s.num_channels);
  h.emphasis = s.emphasis != 0 ? 1 : 0;
  h.rate_96k = static_cast<uint8_t>(rate_index(c.sample_rate));
  h.drc = static_cast<uint8_t>(s.drc_code);
  h.kind = kind;
  return h;
}

void dvd_fill_stream_header(const stream_config &c, uint8_t *out) { pack(lpcm_stream_header_of(c, kLpcmKindDvd), out); }

plan_refusal dvd_plan(const stream_config &c, frame_plan &p) {
  const uint32_t unit = sample_bytes(c.bits) * c.channels;
  const slot_samples &samples = fixed_frame_samples(c.format, c.sample_rate);
  // out_unit_bytes is the input width also at 20 bits, where a sample
  // period takes only 2.5 x N bytes of output: the payload comes from the
  // geometry's pairs of sample periods.
  plan_frames(c, samples, fixed_frame_ticks(c.format), unit, unit, p);
  const payload_unit payload = payload_unit_of(geometry_of(c.format), c.bits, c.channels);
  for (uint32_t k = 0; k < kCadenceSlots; ++k) p.out_frame_bytes[k] = payload_bytes(payload, samples[k]);
  return {};
}

} // namespace kxenc
