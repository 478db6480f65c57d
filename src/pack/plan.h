// What an encoder is fixed to at New (stream_config) and what its back-end
// makes of it (frame_plan): pure data, and the pure functions that make
// them. The framer runs from the plan; the tool's size estimate and the
// kernel tests read it too.
#pragma once

#include <array>
#include <cstdint>

#include "format/formats.h"
#include "format/frame_tables.h"
#include "kx_enc_pcm.h"
#include "pack/kernel.h"
#include "pack/ticks.h"

namespace kxenc {

// The stream an encoder writes, fixed at New for the object's life.
struct stream_config {
  const format_desc *format = nullptr; // the row of settings.pcm_type
  pcm_a_settings settings{};           // the host's record; num_channels effective, time_scale > 0
  uint32_t options = 0;                // PCM_OPT_BIG_ENDIAN
  uint32_t channels = 0;               // effective channel count
  uint32_t bits = 16;                  // sample width
  bool big_endian = false;             // input samples most significant byte first
  uint32_t sample_rate = 0;
  int32_t frame_rate_code = 0;
  int64_t start_ticks = 0;                 // start offset added to every frame timestamp
  kernel_level level = kernel_level::best; // the kernels' level: best for the CPU unless forced
};

// A frame's place in the stream, for the frame header writers.
struct frame_position {
  uint32_t slot = 0;          // cadence slot, 0..4
  uint32_t samples = 0;       // sample periods of the frame
  uint32_t payload_bytes = 0; // of a whole frame of the slot, frame header not counted
};

// How the stream is cut into frames and staged, made from the config by
// the back-end's plan. Sizes of a slot are its sample periods times the
// unit sizes, unless the back-end says otherwise (DVD LPCM at 20 bits).
struct frame_plan {
  const slot_samples *samples = nullptr; // sample periods per cadence slot
  const slot_ticks *ticks = nullptr;     // frame duration per cadence slot, 27 MHz ticks
  double sample_ticks = 0;               // ticks per sample period
  uint32_t in_unit_bytes = 0;            // input bytes per sample period
  uint32_t out_unit_bytes = 0;           // output bytes per sample period (the byte rate's basis)
  std::array<uint32_t, kCadenceSlots> in_frame_bytes{};
  std::array<uint32_t, kCadenceSlots> out_frame_bytes{}; // payload, frame header not counted
  // Staging: in place (in out_buf, converted there), or apart in in_buf.
  bool stage_in_place = false;
  bool pad_last_frame = true;
  bool video_frames = false; // frames walk the five cadence slots
  uint32_t stream_header_bytes = 0;
  uint32_t frame_header_bytes = 0;
  kernel_params kernel{}; // what the payload's kernel needs besides its bytes
};

// What a plan says of a stream that cannot be written: the message, with
// its one %d; no message where the plan is good.
struct plan_refusal {
  const char *message = nullptr;
  int32_t arg = 0;
};

// The buffers of a plan, from the slot 0 frame (the largest of every
// cadence): out_buf for the payload and its frame header, in_buf for the
// input frame, none where the input is staged in place.
constexpr uint32_t out_buf_bytes(const frame_plan &p) { return p.out_frame_bytes[0] + p.frame_header_bytes; }
constexpr uint32_t in_buf_bytes(const frame_plan &p) { return p.stage_in_place ? 0 : p.in_frame_bytes[0]; }

// Start offset D, added to every FRAME_INFO timestamp: time_offset units
// of 1 / time_scale seconds in whole ticks, rounded down, exactly. The
// product is formed as whole seconds and a remainder so that it needs no
// wider integer; beyond the signed 64-bit range it saturates.
constexpr int64_t start_offset(const pcm_a_settings &s) {
  if (s.time_offset <= 0 || s.time_scale <= 0) return 0;
  const int64_t scale = s.time_scale;
  int64_t whole = 0;
  if (__builtin_mul_overflow(s.time_offset / scale, kTicksPerSecondInt, &whole)) return INT64_MAX;
  return add_saturating(whole, s.time_offset % scale * kTicksPerSecondInt / scale);
}

// The config of a record the settings check has admitted, its channel count
// made effective (`channels`) and its time scale positive.
inline stream_config make_config(const format_desc *format, const pcm_a_settings &settings, uint32_t channels,
                                 uint32_t options, int32_t frame_rate_code, uint32_t sample_rate) {
  stream_config c;
  c.format = format;
  c.settings = settings;
  if (c.settings.time_scale <= 0) c.settings.time_scale = static_cast<int32_t>(kTicksPerSecondInt);
  c.settings.num_channels = static_cast<uint16_t>(channels);
  c.options = options;
  c.channels = channels;
  c.bits = bits_of_width_code(static_cast<uint32_t>(settings.bits_code));
  c.big_endian = (options & PCM_OPT_BIG_ENDIAN) != 0;
  c.sample_rate = sample_rate;
  c.frame_rate_code = frame_rate_code;
  c.start_ticks = start_offset(c.settings);
  return c;
}

// The part of a plan every back-end makes alike: the format's facts, the
// cadence and the unit sizes, the kernel's parameters.
inline void plan_frames(const stream_config &c, const slot_samples &samples, const slot_ticks &ticks,
                        uint32_t in_unit_bytes, uint32_t out_unit_bytes, frame_plan &p) {
  const format_desc &f = *c.format;
  p.samples = &samples;
  p.ticks = &ticks;
  p.sample_ticks = kTicksPerSecond / c.sample_rate;
  p.in_unit_bytes = in_unit_bytes;
  p.out_unit_bytes = out_unit_bytes;
  for (uint32_t k = 0; k < kCadenceSlots; ++k) {
    p.in_frame_bytes[k] = samples[k] * in_unit_bytes;
    p.out_frame_bytes[k] = samples[k] * out_unit_bytes;
  }
  p.stage_in_place = f.stage_in_place;
  p.pad_last_frame = f.pad_last_frame;
  p.video_frames = f.video_frames;
  p.stream_header_bytes = f.stream_header_bytes;
  p.frame_header_bytes = f.frame_header_bytes;
  p.kernel.channels = c.channels;
  p.kernel.bits = c.bits;
  p.kernel.big_endian = c.big_endian;
  p.kernel.phase = 0;
  p.kernel.channel_status = nullptr;
}

} // namespace kxenc
