// The framer: staging and frame writing, the same for all six formats.
// A format brings its plan, its headers and its kernel through the back-end
// table; the framer does the rest:
//
//   open:  the plan, the buffers it asks for, the kernel; an empty stage.
//   put:   STREAM_FORMAT_INFO and stream header (on the first put, and
//          again after a failed stream header write); timestamp re-based on
//          the whole staged sample periods; completion of the staged partial
//          frame; whole frames converted straight from the host's bytes; the
//          remainder staged (where a format stages in place, its whole
//          samples converted on the way).
//   frame: frame header, kernel, write, FRAME_INFO; then the frame
//          duration is added and the cadence slot advanced.
//   flush: the staged partial frame, padded with silence to a whole frame
//          or written as it stands.
//
// Only the framer writes the running state and the buffers.
#pragma once

#include <cstdint>

#include "kx_enc_pcm.h"
#include "pack/kernel.h"
#include "pack/plan.h"

namespace kxenc {

// What the host lent the encoder: its message functions, its allocator and,
// from Init on, its output stream (never owned).
struct encoder_host {
  message_fn err_printf = nullptr;
  message_fn wrn_printf = nullptr;
  message_fn inf_printf = nullptr;
  pcm_malloc_fn malloc = nullptr;
  pcm_free_fn free = nullptr;
  bufstream_tt *bs = nullptr;
};

// The framer's buffers and running state.
struct framer_state {
  uint8_t *out_buf = nullptr;   // owned; the frame header (302M, 331M) leads the payload
  uint8_t *in_buf = nullptr;    // owned, or null where input is staged in out_buf
  kernel_fn kernel = nullptr;   // chosen once for the layout and the CPU
  uint8_t started = 0;          // stream format announced and stream header written
  double next_pts = 0;          // 27 MHz timestamp of the next frame
  int32_t cadence_pos = 0;      // cadence slot of the next frame, 0..4
  uint32_t staged_bytes = 0;    // bytes of the next frame already staged
  uint32_t converted_bytes = 0; // in-place formats: the leading staged bytes already converted (whole samples)
};

// An encoder as the framer sees it: fixed at New, planned at Init, running,
// and the host's.
struct encoder_core {
  stream_config config;
  frame_plan plan;
  framer_state state;
  encoder_host host;
  stream_format_tt format_info; // announced before the first data
  audio_format_tt audio_format; // what format_info points to
};

// Plans the stream, takes its buffers (out_buf, then in_buf unless it
// stages in place) and binds its kernel; the stage is emptied. On failure
// sends the plan's refusal or the message of the buffer that failed with
// its size, gives back what was taken and returns 1.
int32_t framer_open(encoder_core &e);

// Gives the buffers back.
void framer_close(encoder_core &e);

// The put and flush of every format: 0, or 1 after a failed write.
int32_t framer_put(encoder_core &e, const uint8_t *bytes, uint32_t count, uint64_t timestamp, bool has_timestamp);
int32_t framer_flush(encoder_core &e);

} // namespace kxenc
