// HDMV LPCM: an 8-byte "HDMV" stream header, then frames of 240 (48 kHz) or
// 480 (96 kHz) sample periods, 5 ms each. Every frame is a 4-byte frame
// header (payload size, channel assignment, sampling frequency, bits per
// sample) followed by the payload: the samples big-endian, 2 bytes at 16
// bits and 3 bytes at 20 and 24 bits, in the host's channel order.
//
// The input is staged in out_buf and turned big-endian there by Standard
// LPCM's byte swap; the frame header goes out in a write of its own ahead
// of it. The last frame is padded with silence.
#include "format/formats.h"
#include "format/frame_tables.h"
#include "format/geometry.h"
#include "format/layouts.h"
#include "pack/backends.h"

namespace kxenc {

void hdmv_fill_stream_header(const stream_config &c, uint8_t *out) {
  hdmv_stream_header h;
  h.rate_code = static_cast<uint8_t>(rate_index(c.sample_rate));
  h.bits_code = static_cast<uint8_t>(c.settings.bits_code & 3);
  h.channels = static_cast<uint8_t>(c.channels);
  pack(h, out);
}

void hdmv_fill_frame_header(const stream_config &c, const frame_position &at, uint8_t *out) {
  const uint32_t n = c.channels;
  const auto bits = static_cast<uint32_t>(c.settings.bits_code);
  hdmv_frame_header h;
  // Frames are fixed: every one is a whole frame of slot 0.
  h.payload_bytes = static_cast<uint16_t>(at.payload_bytes);
  // Odd counts and counts above 8 never reach this back-end.
  h.channel_assignment = hdmv_assignment_of_channels(n);
  h.sampling_frequency = hdmv_frequency_code(c.sample_rate);
  h.bits_per_sample = bits < kHdmvBitsPerSample.size() ? kHdmvBitsPerSample[bits] : 0;
  pack(h, out);
}

plan_refusal hdmv_plan(const stream_config &c, frame_plan &p) {
  const uint32_t unit = sample_bytes(c.bits) * c.channels;
  // The largest payload, 8 channels of 3 bytes at 96000 Hz, is 11520 bytes:
  // the 16-bit size field of the frame header holds every one.
  plan_frames(c, fixed_frame_samples(c.format, c.sample_rate), fixed_frame_ticks(c.format), unit, unit, p);
  return {};
}

} // namespace kxenc
