// The framer: staging and frame writing, the same for all six formats.
// A format brings its frame plan and buffers (its set-up), its headers and
// its kernel through the format table; the framer does the rest:
//
//   put:   STREAM_FORMAT_INFO, first-call action and stream header (on
//          the first put, and again after a failed stream header write);
//          timestamp re-based on the whole staged sample periods;
//          completion of the staged partial frame; whole frames converted
//          straight from the host's bytes; the remainder staged (where a
//          format stages in place, its whole samples converted on the way).
//   frame: frame header, kernel, write, FRAME_INFO; then the frame
//          duration is added and the cadence slot advanced.
//   flush: the staged partial frame, padded with silence to a whole frame
//          or written as it stands.
#pragma once

#include <cstdint>

#include "pack/frame_tables.h"

struct pcm_encoder;

namespace kxpcm {

// Set-up helpers of the back-ends. framer_plan fills the frame plan from a
// cadence (samples and durations of the five slots) and the unit sizes:
// every slot's frame sizes are its samples times the unit sizes; the
// staging policy is the format's (a back-end whose kernel at some width is
// a byte swap may stage in place there, before framer_alloc).
void framer_plan(pcm_encoder *enc, const slot_samples &samples, const slot_ticks &ticks, uint32_t in_unit_bytes,
                 uint32_t out_unit_bytes);

// Allocates out_buf (the slot 0 payload and the frame header) and, unless
// the format stages in place, in_buf (the slot 0 input frame). On failure
// sends the message of the buffer that failed with its size, gives back
// what was taken and returns 1 with both buffer fields empty.
int32_t framer_alloc(pcm_encoder *enc, const char *out_failure, const char *in_failure);

// The put and flush of every format: 0, or 1 after a failed write.
int32_t framer_put(pcm_encoder *enc, const uint8_t *bytes, uint32_t count, uint64_t timestamp, bool has_timestamp);
int32_t framer_flush(pcm_encoder *enc);

} // namespace kxpcm
