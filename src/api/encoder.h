// The encoder object behind the opaque pcm_encoder_tt handle.
#pragma once

#include <cstdint>

#include "kx_enc_pcm.h"

struct pcm_encoder;

namespace kxpcm {

// A back-end's put and flush, as stored in the encoder object.
using put_fn_t = int32_t (*)(pcm_encoder *enc, const uint8_t *bytes, uint32_t count,
                             uint64_t timestamp, uint8_t has_timestamp);
using flush_fn_t = int32_t (*)(pcm_encoder *enc);

// Converts one staged input frame of `count` bytes at `src` into out_buf and
// returns the number of out_buf bytes that make up the frame to write.
// `src` is either the staging buffer or the host's own input; converters that
// work in place (HDMV, Standard LPCM) receive out_buf itself when staged.
using convert_fn_t = uint32_t (*)(pcm_encoder *enc, const uint8_t *src, uint32_t count);

struct pack_backend; // src/pack/stage.h

constexpr uint32_t kCadenceSlots = 5;

} // namespace kxpcm

struct pcm_encoder {
  pcm_a_settings settings; // the host's record; num_channels effective, time_scale > 0
  uint8_t initialized;
  uint32_t options;        // PCM_OPT_BIG_ENDIAN
  int32_t frame_rate_code;
  uint32_t sample_rate;

  // frame plan, filled by the back-end's set-up
  const uint32_t *frame_samples; // sample periods per cadence slot
  uint32_t out_frame_bytes[kxpcm::kCadenceSlots];
  uint32_t out_unit_bytes;
  uint32_t in_frame_bytes[kxpcm::kCadenceSlots];
  uint32_t in_unit_bytes;

  uint8_t started;             // first-call action done
  uint8_t channel_status[24];  // AES3 channel status block (SMPTE 331M)
  const double *frame_ticks;   // frame duration per cadence slot, 27 MHz ticks
  double sample_ticks;         // ticks per sample period

  // staging state
  double next_pts;
  int32_t cadence_pos;
  uint32_t channel_mask;
  uint8_t *out_buf;
  uint8_t *in_buf;
  uint32_t staged_bytes;

  bufstream_tt *bs;
  kxpcm::put_fn_t put_fn;
  kxpcm::flush_fn_t flush_fn;
  const kxpcm::pack_backend *backend; // shared frame writer's view of the format
  kxpcm::convert_fn_t convert;        // converter bound by the set-up

  message_fn err_printf;
  message_fn wrn_printf;
  message_fn inf_printf;
  pcm_malloc_fn malloc;
  pcm_free_fn free;

  stream_format_tt format_info;
  audio_format_tt audio_format;
};
