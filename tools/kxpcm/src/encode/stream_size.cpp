#include "encode/stream_size.h"

#include <cmath>

#include "format/formats.h"
#include "format/frame_tables.h"
#include "format/geometry.h"
#include "format/headers.h"

namespace kxpcm_tool {
namespace {

// The sample periods of each cadence slot: the AES3 formats' at the frame
// rate, the fixed frames' at the rate; null where there are none.
const kxenc::slot_samples *frames_of(const kxenc::format_desc &f, uint32_t rate, int32_t fps_code) {
  if (f.video_frames) return kxenc::aes3_cadence(fps_code, rate);
  return &kxenc::fixed_frame_samples(&f, rate);
}

} // namespace

double estimate_stream_bytes(int32_t pcm_type, int32_t bits_code, unsigned channels, double periods, uint32_t rate,
                             int32_t fps_code) {
  const kxenc::format_desc *f = kxenc::find_format(pcm_type);
  if (f == nullptr || channels == 0 || channels > 65535) return 0.0;
  const kxenc::slot_samples *slots = frames_of(*f, rate, fps_code);
  if (slots == nullptr) return 0.0;
  const kxenc::payload_unit unit = kxenc::payload_unit_of(
      kxenc::geometry_of(f), kxenc::bits_of_width_code(static_cast<uint32_t>(bits_code)), channels);
  double samples = 0, payload = 0;
  for (uint32_t k = 0; k < kxenc::kCadenceSlots; ++k) {
    samples += (*slots)[k];
    payload += kxenc::payload_bytes(unit, (*slots)[k]);
  }
  const double frames = std::ceil(periods / (samples / kxenc::kCadenceSlots));
  return f->stream_header_bytes + frames * f->frame_header_bytes + periods * (payload / samples);
}

uint64_t stream_periods(int32_t pcm_type, uint32_t rate, int32_t fps_code, uint64_t frames, uint64_t fed) {
  const kxenc::format_desc *f = kxenc::find_format(pcm_type);
  if (f == nullptr || !f->pad_last_frame || frames == 0) return fed;
  const kxenc::slot_samples *slots = frames_of(*f, rate, fps_code);
  if (slots == nullptr) return fed;
  // Fixed frames are alike; the AES3 formats' walk the cadence from slot 0.
  uint64_t cycle = 0;
  for (uint32_t v : *slots) cycle += v;
  uint64_t total = frames / kxenc::kCadenceSlots * cycle;
  for (uint64_t k = 0; k < frames % kxenc::kCadenceSlots; ++k) total += (*slots)[k];
  return total >= fed ? total : fed;
}

} // namespace kxpcm_tool
