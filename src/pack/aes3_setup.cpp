// The frame plan and buffers that SMPTE 302M, 331M and 382M share: one
// frame per video frame, its sample periods following the frameRateCode
// cadence through the five cadence slots.
#include <cstddef>
#include <limits>

#include "api/encoder.h"
#include "pack/aes3.h"
#include "pack/framer.h"

namespace kxpcm {
namespace {

// SMPTE 382M takes any non-zero 16-bit channel count and SMPTE 331M writes
// 32 bytes a sample period: the largest buffer, 3-byte samples of 65535
// channels over the longest frame, must fit the 32-bit frame plan and the
// %d of the allocation message.
static_assert(uint64_t{max_frame_samples()} * 3u * std::numeric_limits<uint16_t>::max() <=
                  uint64_t{std::numeric_limits<int32_t>::max()},
              "AES3 frame sizes overflow the frame plan");

} // namespace

int32_t aes3_plan(pcm_encoder *enc, uint32_t in_unit_bytes, uint32_t out_unit_bytes) {
  if (enc->frame_rate_code < 1 || enc->frame_rate_code > 9) {
    enc->err_printf("Invalid frameRateCode (%d) for AES3 audio", enc->frame_rate_code);
    return 1;
  }
  const auto row = static_cast<std::size_t>(enc->frame_rate_code - 1);
  framer_plan(enc, enc->sample_rate == 48000 ? kAes3Samples48k[row] : kAes3Samples96k[row], kAes3Ticks[row],
              in_unit_bytes, out_unit_bytes);
  return 0;
}

int32_t aes3_alloc(pcm_encoder *enc) {
  return framer_alloc(enc, "Could not allocate %d bytes for an output AES3 PCM audio sample buffer",
                      "Could not allocate %d bytes for an input AES3 PCM audio sample buffer");
}

} // namespace kxpcm
