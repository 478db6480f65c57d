// The frame plan that SMPTE 302M, 331M and 382M share: one frame per video
// frame, its sample periods following the frameRateCode cadence through the
// five cadence slots.
#include <cstddef>
#include <limits>

#include "format/frame_tables.h"
#include "pack/backends.h"

namespace kxenc {
namespace {

// SMPTE 382M takes any non-zero 16-bit channel count and SMPTE 331M writes
// 32 bytes a sample period: the largest buffer, 3-byte samples of 65535
// channels over the longest frame, must fit the 32-bit frame plan and the
// %d of the allocation message.
static_assert(uint64_t{max_frame_samples()} * 3u * std::numeric_limits<uint16_t>::max() <=
                  uint64_t{std::numeric_limits<int32_t>::max()},
              "AES3 frame sizes overflow the frame plan");

} // namespace

plan_refusal aes3_plan_frames(const stream_config &c, uint32_t in_unit_bytes, uint32_t out_unit_bytes, frame_plan &p) {
  const slot_samples *samples = aes3_cadence(c.frame_rate_code, c.sample_rate);
  if (samples == nullptr) return {"Invalid frameRateCode (%d) for AES3 audio", c.frame_rate_code};
  plan_frames(c, *samples, *aes3_ticks(c.frame_rate_code), in_unit_bytes, out_unit_bytes, p);
  return {};
}

} // namespace kxenc
