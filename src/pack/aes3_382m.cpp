// SMPTE 382M: each interleaved input frame becomes one block per channel,
// channel 0 first, each block holding that channel's samples in time order,
// least significant byte first (2 bytes at 16 bits, 3 at 20 and 24 bits,
// a 20-bit sample in its container as it stands). No header, no added bits.
//
// Any non-zero 16-bit channel count is served: the block of channel k starts
// at k x B, reached by stepping B bytes per channel, so no table of block
// starts limits the count. Frame sizes stay within 32 bits (aes3_setup
// proves the largest).
#include <cstddef>
#include <cstdint>

#include "pack/aes3.h"

namespace kxpcm {
namespace {

template <unsigned W, bool BigEndian>
inline void store_le_sample(uint8_t *dst, const uint8_t *src) {
  for (unsigned i = 0; i < W; ++i) dst[i] = src[BigEndian ? W - 1 - i : i];
}

template <unsigned W, bool BigEndian>
uint32_t aes3_split_382m(pcm_encoder *enc, const uint8_t *src, uint32_t count) {
  const uint32_t frame = enc->out_frame_bytes[enc->cadence_pos];
  const std::size_t channels = enc->settings.num_channels;
  const std::size_t block = frame / channels; // B = samples of the frame x W
  const uint32_t periods = count / enc->in_unit_bytes;
  uint8_t *out = enc->out_buf;
  for (uint32_t s = 0; s < periods; ++s) {
    uint8_t *dst = out + std::size_t{s} * W;
    for (std::size_t k = 0; k < channels; ++k) {
      store_le_sample<W, BigEndian>(dst, src);
      src += W;
      dst += block;
    }
  }
  return frame;
}

constexpr convert_fn_t kSplit382m[3][2] = {
    {aes3_split_382m<2, false>, aes3_split_382m<2, true>},
    {aes3_split_382m<3, false>, aes3_split_382m<3, true>},
    {aes3_split_382m<3, false>, aes3_split_382m<3, true>},
};

} // namespace

convert_fn_t aes3_382m_kernel(uint32_t width_kind, bool big_endian) {
  return kSplit382m[width_kind][big_endian ? 1 : 0];
}

} // namespace kxpcm
