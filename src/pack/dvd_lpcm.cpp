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
// Input is staged in in_buf; the last frame is padded with silence.
#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "pack/backends.h"
#include "pack/byteorder.h"
#include "pack/frame_tables.h"
#include "pack/stage.h"

namespace kxpcm {
namespace {

// Byte position of L (least significant) in a 3-byte input sample; H is
// at the other end and M is byte 1 in either order.
template <bool BigEndian>
constexpr unsigned kLo = BigEndian ? 2 : 0;

// The 16-bit parts of two consecutive 3-byte input samples X, Y at p as
// the 4 output bytes Hx Mx Hy My, read least significant byte first. In
// big-endian input H M lead each sample; in little-endian input M H are its
// bytes 1 and 2, so My Hy Mx Hx is gathered and byte-reversed.
template <bool BigEndian>
inline uint32_t pair_hm(const uint8_t *p) {
  if constexpr (BigEndian)
    return static_cast<uint32_t>(load_le<2>(p) | load_le<2>(p + 3) << 16);
  else
    return __builtin_bswap32(static_cast<uint32_t>(load_le<2>(p + 4) | load_le<2>(p + 1) << 16));
}

// 16 bits: big-endian samples, frame size unchanged.
template <bool BigEndian>
uint32_t dvd_convert_16(pcm_encoder *enc, const uint8_t *src, uint32_t count) {
  if constexpr (BigEndian)
    std::memcpy(enc->out_buf, src, count);
  else
    copy_swapped<2>(enc->out_buf, src, count / 2);
  return enc->out_frame_bytes[0];
}

// 20 bits: each pair of sample periods (6 x N input bytes) becomes 5 x N
// bytes; the lower four bits of every L are dropped. The 2 x N samples of a
// pair of periods, A then B, go two at a time: their 16-bit parts fill the
// first 4 x N bytes in input order, and the upper nibbles of their L bytes
// one byte of the N that follow, the earlier sample high. Channels is N, or
// 0 to take it from the settings.
template <bool BigEndian, unsigned Channels>
uint32_t dvd_pack_20(pcm_encoder *enc, const uint8_t *src, uint32_t count) {
  const uint32_t n = Channels != 0 ? Channels : enc->settings.num_channels;
  const uint32_t group_in = 6 * n;
  uint8_t *out = enc->out_buf;
  for (const uint8_t *end = src + count / group_in * group_in; src != end; src += group_in) {
    uint8_t *low = out + 4 * n;
    for (uint32_t k = 0; k < n; ++k) {
      const uint8_t *x = src + 6 * k;
      store_le<4>(out + 4 * k, pair_hm<BigEndian>(x));
      low[k] = static_cast<uint8_t>((x[kLo<BigEndian>] & 0xF0u) | x[3 + kLo<BigEndian>] >> 4);
    }
    out += 5 * n;
  }
  return enc->out_frame_bytes[0];
}

// 24 bits: each pair of sample periods keeps its size; H M of A and B
// first, then L of A and L of B, the 2 x N samples going two at a time.
// Channels is N, or 0 to take it from the settings.
template <bool BigEndian, unsigned Channels>
uint32_t dvd_pack_24(pcm_encoder *enc, const uint8_t *src, uint32_t count) {
  const uint32_t n = Channels != 0 ? Channels : enc->settings.num_channels;
  const uint32_t group = 6 * n;
  uint8_t *out = enc->out_buf;
  for (const uint8_t *end = src + count / group * group; src != end; src += group) {
    uint8_t *low = out + 4 * n;
    for (uint32_t k = 0; k < n; ++k) {
      const uint8_t *x = src + 6 * k;
      store_le<4>(out + 4 * k, pair_hm<BigEndian>(x));
      store_le<2>(low + 2 * k, x[kLo<BigEndian>] | uint32_t{x[3 + kLo<BigEndian>]} << 8);
    }
    out += group;
  }
  return enc->out_frame_bytes[0];
}

// The packers of one byte order for 1 to 8 channels (the counts DVD LPCM
// admits, which the loops are unrolled for), then for any count.
template <bool BigEndian, std::size_t... N>
constexpr std::array<convert_fn_t, 9> packers_20(std::index_sequence<N...>) {
  return {dvd_pack_20<BigEndian, N + 1>..., dvd_pack_20<BigEndian, 0>};
}
template <bool BigEndian, std::size_t... N>
constexpr std::array<convert_fn_t, 9> packers_24(std::index_sequence<N...>) {
  return {dvd_pack_24<BigEndian, N + 1>..., dvd_pack_24<BigEndian, 0>};
}

template <bool BigEndian>
convert_fn_t dvd_converter(int32_t bits_code, uint32_t channels) {
  constexpr auto kPack20 = packers_20<BigEndian>(std::make_index_sequence<8>());
  constexpr auto kPack24 = packers_24<BigEndian>(std::make_index_sequence<8>());
  const uint32_t k = channels >= 1 && channels <= 8 ? channels - 1 : 8;
  switch (bits_code) {
  case PCM_BITS_20: return kPack20[k];
  case PCM_BITS_24: return kPack24[k];
  default: return dvd_convert_16<BigEndian>;
  }
}

int32_t dvd_first_call(pcm_encoder *enc) {
  uint8_t header[8];
  lpcm_stream_header(enc, 0, header);
  return stage_write_stream_header(enc, header);
}

constexpr pack_backend kDvdBackend = {
    "Could not write DVD PCM buffer to audio bufstream",
    /*stage_in_out_buf=*/false,
    /*pad_last_frame=*/true,
    /*cadence=*/false,
    dvd_first_call,
    /*frame_header=*/nullptr,
};

} // namespace

int32_t dvd_setup(pcm_encoder *enc) {
  const int32_t bits = enc->settings.bits_code;
  const uint32_t n = enc->settings.num_channels;
  const uint32_t unit = (bits == PCM_BITS_20 || bits == PCM_BITS_24 ? 3 : 2) * n;
  const slot_samples &samples = enc->sample_rate == 48000 ? kLpcm80 : kLpcm160;
  // out_unit_bytes is the input width also at 20 bits, where a sample
  // period takes only 2.5 x N bytes of output.
  stage_plan(enc, samples.data(), kLpcmTicks.data(), unit, unit);
  if (bits == PCM_BITS_20)
    for (uint32_t k = 0; k < kCadenceSlots; ++k) enc->out_frame_bytes[k] = samples[k] / 2 * 5 * n;
  if (stage_alloc(enc, enc->out_frame_bytes[0],
                  "Could not allocate %d bytes for an output DVD PCM audio sample buffer",
                  enc->in_frame_bytes[0],
                  "Could not allocate %d bytes for an input DVD PCM audio sample buffer") != 0)
    return 1;
  const bool big_endian = (enc->options & PCM_OPT_BIG_ENDIAN) != 0;
  stage_bind(enc, &kDvdBackend,
             big_endian ? dvd_converter<true>(bits, n) : dvd_converter<false>(bits, n));
  return 0;
}

} // namespace kxpcm
