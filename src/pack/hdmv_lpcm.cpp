// HDMV LPCM: an 8-byte "HDMV" stream header, then frames of 240 (48 kHz) or
// 480 (96 kHz) sample periods, 5 ms each. Every frame is a 4-byte frame
// header (payload size, channel assignment, sampling frequency, bits per
// sample) followed by the payload: the samples big-endian, 2 bytes at 16
// bits and 3 bytes at 20 and 24 bits, in the host's channel order.
//
// Input is staged in out_buf and turned big-endian in place; the frame
// header is built apart and written ahead of it. The last frame is padded
// with silence.
#include <array>

#include "pack/backends.h"
#include "pack/byteorder.h"
#include "pack/frame_tables.h"
#include "pack/stage.h"

namespace kxpcm {
namespace {

constexpr uint8_t kHdmvPcmType = PCM_TYPE_HDMV;

// Codes of a sample rate in the stream header (bits 7..5 of byte 5) and in
// the frame header (bits 3..0 of byte 2).
struct hdmv_rate {
  const slot_samples *frame_samples;
  uint8_t stream_code;
  uint8_t frame_code;
};
constexpr hdmv_rate kHdmv48k = {&kHdmv240, 0, 1};
constexpr hdmv_rate kHdmv96k = {&kHdmv480, 1, 4};

const hdmv_rate &rate_of(const pcm_encoder *enc) {
  return enc->sample_rate == 48000 ? kHdmv48k : kHdmv96k;
}

// Channel assignment of the frame header by channel count (stereo, 2/2,
// 5.1, 7.1); odd counts and counts above 8 never reach this back-end.
constexpr std::array<uint8_t, 9> kChannelAssignment = {0, 0, 3, 0, 7, 0, 9, 0, 11};

// Bits per sample field of the frame header (bits 7..6 of byte 3), by
// bits_code.
constexpr std::array<uint8_t, 3> kBitsPerSample = {1, 2, 3};

int32_t hdmv_first_call(pcm_encoder *enc) {
  const pcm_a_settings &s = enc->settings;
  const uint8_t header[8] = {
      'H', 'D', 'M', 'V', kHdmvPcmType,
      static_cast<uint8_t>(rate_of(enc).stream_code << 5 |
                           (static_cast<uint32_t>(s.bits_code) & 3u) << 3 |
                           ((s.num_channels - 1u) & 7u)),
      0, 0};
  return stage_write_stream_header(enc, header);
}

uint32_t hdmv_frame_header(const pcm_encoder *enc, uint8_t *header) {
  const uint32_t n = enc->settings.num_channels;
  const auto bits = static_cast<uint32_t>(enc->settings.bits_code);
  store_be16(header, enc->out_frame_bytes[0]);
  const uint32_t assignment = n < kChannelAssignment.size() ? kChannelAssignment[n] : 0;
  const uint32_t width = bits < kBitsPerSample.size() ? kBitsPerSample[bits] : 0;
  header[2] = static_cast<uint8_t>(assignment << 4 | rate_of(enc).frame_code);
  header[3] = static_cast<uint8_t>(width << 6);
  return 4;
}

constexpr pack_backend kHdmvBackend = {
    "Could not write HDMV PCM buffer to audio bufstream",
    /*stage_in_out_buf=*/true,
    /*pad_last_frame=*/true,
    /*cadence=*/false,
    hdmv_first_call,
    hdmv_frame_header,
};

} // namespace

int32_t hdmv_setup(pcm_encoder *enc) {
  const int32_t bits = enc->settings.bits_code;
  const uint32_t unit =
      (bits == PCM_BITS_20 || bits == PCM_BITS_24 ? 3 : 2) * enc->settings.num_channels;
  stage_plan(enc, rate_of(enc).frame_samples->data(), kHdmvTicks.data(), unit, unit);
  // out_buf holds the payload P with 4 bytes to spare; the frame header is
  // built apart and never lands there.
  const uint32_t payload = enc->out_frame_bytes[0];
  if (stage_alloc(enc, payload + 4,
                  "Could not allocate %d bytes for an output HDMV PCM audio sample buffer", 0,
                  nullptr) != 0)
    return 1;
  stage_bind(enc, &kHdmvBackend, swap_sample_bytes);
  return 0;
}

} // namespace kxpcm
