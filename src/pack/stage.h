// Shared frame staging and frame writing, used by every back-end.
//
// A back-end supplies a set-up (frame plan, buffers, converter), a
// first-call action and, where frames carry one outside out_buf, a frame
// header. The put, the flush and the frame writer below are the same for
// all six formats:
//
//   put:   first-call action; timestamp re-based on whole staged sample
//          periods; completion of the staged partial frame; whole frames
//          converted straight from the host's bytes; remainder staged.
//   write: [frame header] + converted frame, then FRAME_INFO, then the
//          frame duration is added and the cadence slot advanced.
//   flush: the staged partial frame, padded with silence to a whole frame
//          or written as it stands (Standard LPCM).
#pragma once

#include <cstdint>

#include "api/encoder.h"

namespace kxpcm {

struct pack_backend {
  // Sent to err_printf when a write to the output stream fails.
  const char *write_failure;
  // Input is staged in out_buf and converted in place (HDMV, Standard LPCM);
  // otherwise it is staged in in_buf.
  bool stage_in_out_buf;
  // The flush pads the last frame with zero bytes to a whole frame;
  // otherwise it converts and writes the staged bytes alone.
  bool pad_last_frame;
  // Frames walk the five AES3 cadence slots; otherwise slot 0 only.
  bool cadence;
  // First-call action: returns 0, or 1 after a failed stream header write
  // (started stays 0 then).
  int32_t (*first_call)(pcm_encoder *enc);
  // Optional header written ahead of the out_buf bytes of every frame
  // (HDMV); returns its size, at most 8 bytes.
  uint32_t (*frame_header)(const pcm_encoder *enc, uint8_t *header);
};

// Fills the frame plan: the sample and duration tables of the cadence (five
// slots), ticks per sample period, unit sizes and, for every slot, the
// frame sizes as samples times unit size.
void stage_plan(pcm_encoder *enc, const uint32_t *frame_samples, const double *frame_ticks,
                uint32_t in_unit_bytes, uint32_t out_unit_bytes);

// Allocates out_buf and, when in_bytes is not 0, in_buf. On failure sends
// the message of the buffer that failed, with its size, gives back what was
// taken and returns 1 with both buffer fields empty.
int32_t stage_alloc(pcm_encoder *enc, uint32_t out_bytes, const char *out_failure,
                    uint32_t in_bytes, const char *in_failure);

// Installs the shared put and flush, the back-end and its converter.
void stage_bind(pcm_encoder *enc, const pack_backend *backend, convert_fn_t convert);

// LPCM first-call action: writes an 8-byte stream header and reports it with
// FRAME_INFO (8 bytes, timestamp -1), then sets started. Returns 0 or 1.
int32_t stage_write_stream_header(pcm_encoder *enc, const uint8_t header[8]);

// Frame size F of the slot in use.
inline uint32_t stage_frame_bytes(const pcm_encoder *enc) {
  return enc->in_frame_bytes[enc->cadence_pos];
}

} // namespace kxpcm
