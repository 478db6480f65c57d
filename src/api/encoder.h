// The encoder object behind the opaque pcm_encoder_tt handle.
#pragma once

#include <cstdint>

#include "kx_enc_pcm.h"
#include "pack/aes3_331m.h"
#include "pack/frame_tables.h"
#include "pack/kernel.h"

namespace kxpcm {
struct format_desc;
}

struct pcm_encoder {
  // Settings, copied at New and fixed for the object's life -------------
  pcm_a_settings settings; // the host's record; num_channels effective, time_scale > 0
  uint32_t options;        // PCM_OPT_BIG_ENDIAN
  int32_t frame_rate_code;
  uint32_t sample_rate;
  const kxpcm::format_desc *format; // the row of settings.pcm_type
  kxpcm::kernel_level kernel_level; // best for the CPU unless forced (select.h)
  message_fn err_printf;
  message_fn wrn_printf;
  message_fn inf_printf;
  pcm_malloc_fn malloc;
  pcm_free_fn free;

  // Frame plan, made by the back-end's set-up at Init ------------------
  const uint32_t *frame_samples; // sample periods per cadence slot
  const double *frame_ticks;     // frame duration per cadence slot, 27 MHz ticks
  double sample_ticks;           // ticks per sample period
  int64_t start_ticks;           // start offset added to every frame timestamp
  uint32_t in_unit_bytes;        // input bytes per sample period
  uint32_t out_unit_bytes;       // output bytes per sample period (the byte rate's basis)
  bool stage_in_place;           // input staged in out_buf and converted there (format_desc)
  uint32_t in_frame_bytes[kxpcm::kCadenceSlots];
  uint32_t out_frame_bytes[kxpcm::kCadenceSlots]; // payload, frame header not counted
  kxpcm::kernel_fn kernel;                        // chosen once for the layout and the CPU
  kxpcm::kernel_params kernel_params;
  uint8_t *out_buf;             // owned; the frame header (302M, 331M) leads the payload
  uint8_t *in_buf;              // owned, or null where input is staged in out_buf
  bufstream_tt *bs;             // the host's, never owned
  stream_format_tt format_info; // announced before the first data
  audio_format_tt audio_format; // what format_info points to

  // Running state ---------------------------------------------------------
  uint8_t busy;                     // inside one of the exports, callbacks included
  uint8_t free_pending;             // Free was called from a callback: done when the call returns
  uint8_t initialized;              // from a successful Init until Done
  uint8_t started;                  // the first-call action is done (LPCM: stream header written)
  double next_pts;                  // 27 MHz timestamp of the next frame
  int32_t cadence_pos;              // cadence slot of the next frame, 0..4
  uint32_t staged_bytes;            // bytes of the next frame already staged
  uint32_t converted_bytes;         // in-place formats: the leading staged bytes already converted (whole samples)
  kxpcm::aes3_331m_state smpte331m; // channel status block and active slots
};
