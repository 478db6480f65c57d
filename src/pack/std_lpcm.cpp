// Standard LPCM: an 8-byte "LPCM" stream header, then frames of 80 (48 kHz)
// or 160 (96 kHz) sample periods, 1/600 s each, samples big-endian in the
// host's channel order, no per-frame header. The last frame is written
// unpadded.
#include <cstring>

#include "pack/backends.h"
#include "pack/byteorder.h"
#include "pack/frame_tables.h"
#include "pack/stage.h"

namespace kxpcm {

void lpcm_stream_header(const pcm_encoder *enc, uint8_t byte6, uint8_t header[8]) {
  const pcm_a_settings &s = enc->settings;
  header[0] = 'L';
  header[1] = 'P';
  header[2] = 'C';
  header[3] = 'M';
  header[4] = static_cast<uint8_t>((static_cast<uint32_t>(s.mute_flag) & 1u) << 7 |
                                   (static_cast<uint32_t>(s.bits_code) & 3u) << 5 |
                                   ((s.num_channels - 1u) & 7u) << 2 |
                                   (s.emphasis != 0 ? 1u : 0u) << 1 |
                                   (enc->sample_rate == 48000 ? 0u : 1u));
  header[5] = static_cast<uint8_t>(s.drc_code);
  header[6] = byte6;
  header[7] = 0;
}

uint32_t swap_sample_bytes(pcm_encoder *enc, const uint8_t *src, uint32_t count) {
  if (enc->options & PCM_OPT_BIG_ENDIAN) {
    if (src != enc->out_buf) std::memcpy(enc->out_buf, src, count);
  } else if (enc->settings.bits_code == PCM_BITS_16) {
    copy_swapped<2>(enc->out_buf, src, count / 2);
    if (count & 1u) enc->out_buf[count - 1] = src[count - 1];
  } else {
    const uint32_t whole = count / 3 * 3;
    copy_swapped<3>(enc->out_buf, src, count / 3);
    for (uint32_t i = whole; i < count; ++i) enc->out_buf[i] = src[i];
  }
  return count;
}

namespace {

int32_t std_first_call(pcm_encoder *enc) {
  uint8_t header[8];
  lpcm_stream_header(enc, 0x80, header);
  return stage_write_stream_header(enc, header);
}

constexpr pack_backend kStdBackend = {
    "Could not write STD PCM buffer to audio bufstream",
    /*stage_in_out_buf=*/true,
    /*pad_last_frame=*/false,
    /*cadence=*/false,
    std_first_call,
    /*frame_header=*/nullptr,
};

} // namespace

int32_t std_setup(pcm_encoder *enc) {
  const uint32_t width = enc->settings.bits_code == PCM_BITS_16 ? 2 : 3;
  const uint32_t unit = width * enc->settings.num_channels;
  stage_plan(enc, (enc->sample_rate == 48000 ? kLpcm80 : kLpcm160).data(), kLpcmTicks.data(),
             unit, unit);
  if (stage_alloc(enc, enc->out_frame_bytes[0],
                  "Could not allocate %d bytes for an output STD PCM audio sample buffer", 0,
                  nullptr) != 0)
    return 1;
  stage_bind(enc, &kStdBackend, swap_sample_bytes);
  return 0;
}

} // namespace kxpcm
