#include "pack/framer.h"

#include <cstring>

#include "api/encoder.h"
#include "format/formats.h"
#include "pack/ticks.h"

namespace kxpcm {
namespace {

void report(pcm_encoder *enc, uint32_t bytes, int64_t timestamp) {
  frame_info_tt info{};
  info.bytes = bytes;
  info.timestamp = timestamp;
  enc->bs->side_info(enc->bs, 0, FRAME_INFO, &info, sizeof info);
}

bool write_all(pcm_encoder *enc, const uint8_t *bytes, uint32_t count) {
  if (enc->bs->write_bytes(enc->bs, bytes, count) == count) return true;
  enc->err_printf(enc->format->write_failure);
  return false;
}

// Frame size F of the slot in use.
uint32_t frame_bytes(const pcm_encoder *enc) { return enc->in_frame_bytes[enc->cadence_pos]; }

// Where the payload starts in out_buf: after the frame header, unless the
// frame header goes out apart (the format converts in place there).
uint8_t *payload(pcm_encoder *enc) {
  return enc->format->stage_in_place ? enc->out_buf : enc->out_buf + enc->format->frame_header_bytes;
}

// The kernel over `periods` sample periods at src, as the payload's sample
// periods from `first` on: its place in the payload, and the phase and
// block layout that piece has in its frame.
void convert_periods(pcm_encoder *enc, const uint8_t *src, uint32_t first, uint32_t periods) {
  const format_desc &f = *enc->format;
  const uint32_t slot = static_cast<uint32_t>(enc->cadence_pos);
  kernel_params p = enc->kernel_params;
  uint8_t *dst = payload(enc);
  if (f.planar) {
    const uint32_t width = enc->out_unit_bytes / p.channels;
    p.block_bytes = size_t{enc->frame_samples[slot]} * width;
    dst += size_t{first} * width;
  } else {
    dst += uint64_t{enc->out_frame_bytes[slot]} * first / enc->frame_samples[slot];
  }
  if (f.phase_step != nullptr) p.phase = static_cast<uint32_t>(uint64_t{first} * f.phase_step(p.channels) % 192);
  enc->kernel(dst, src, periods, p);
}

// A last frame written unpadded (Standard LPCM) may end inside a sample
// period: its byte-order kernel, which keeps every byte's place within its
// sample, takes the trailing whole samples one channel at a time, and a
// trailing partial sample goes out as it stands. `count` input bytes from
// the payload's byte `from` on, in place.
void convert_tail_in_place(pcm_encoder *enc, uint32_t from, uint32_t count) {
  kernel_params one = enc->kernel_params;
  one.channels = 1;
  const uint32_t width = sample_bytes(one.bits);
  uint8_t *p = payload(enc) + from;
  enc->kernel(p, p, count / width, one);
}

// Writes the converted frame of `payload_bytes` payload bytes: frame header
// and payload, then FRAME_INFO; then time and cadence advance. The frame
// header leads the payload in out_buf, or, where the payload is converted
// in place there, goes out in a write of its own just before it. Nothing
// advances on a failed write.
int32_t emit(pcm_encoder *enc, uint32_t payload_bytes) {
  const format_desc &f = *enc->format;
  const uint32_t slot = static_cast<uint32_t>(enc->cadence_pos);
  const uint32_t header_bytes = f.frame_header_bytes;
  bool written;
  if (f.stage_in_place) {
    uint8_t header[kMaxHeaderBytes];
    if (header_bytes != 0) f.frame_header(enc, header);
    written = (header_bytes == 0 || write_all(enc, header, header_bytes)) && write_all(enc, enc->out_buf, payload_bytes);
  } else {
    if (header_bytes != 0) f.frame_header(enc, enc->out_buf);
    written = write_all(enc, enc->out_buf, header_bytes + payload_bytes);
  }
  if (!written) return 1;
  report(enc, header_bytes + payload_bytes, add_saturating(ticks_to_i64(enc->next_pts), enc->start_ticks));
  enc->next_pts += enc->frame_ticks[slot];
  if (f.video_frames) enc->cadence_pos = enc->cadence_pos == 4 ? 0 : enc->cadence_pos + 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Staging. A frame that a put does not hold whole is converted as its input
// arrives: every whole step of the kernel (one sample period, two for DVD
// LPCM) straight from the host's bytes into its place in the payload, and
// only the bytes of a step not yet whole are held, in in_buf or, where the
// format converts in place, at their own place in out_buf. staged_bytes
// counts the frame's input taken so far, converted_bytes the part of it
// converted.
// ---------------------------------------------------------------------------

uint32_t step_bytes(const pcm_encoder *enc) { return enc->format->kernel_periods * enc->in_unit_bytes; }

uint8_t *held(pcm_encoder *enc) {
  return enc->format->stage_in_place ? payload(enc) + enc->converted_bytes : enc->in_buf;
}

// Converts the held step, now whole, and counts it converted.
void convert_held(pcm_encoder *enc) {
  convert_periods(enc, held(enc), enc->converted_bytes / enc->in_unit_bytes, enc->format->kernel_periods);
  enc->converted_bytes += step_bytes(enc);
}

// Takes n bytes of the frame being staged (n at most what it lacks).
void stage(pcm_encoder *enc, const uint8_t *bytes, uint32_t n) {
  const uint32_t step = step_bytes(enc);
  const uint32_t raw = enc->staged_bytes - enc->converted_bytes;
  if (raw != 0) {
    const uint32_t k = n < step - raw ? n : step - raw;
    std::memcpy(held(enc) + raw, bytes, k);
    enc->staged_bytes += k;
    bytes += k;
    n -= k;
    if (raw + k < step) return;
    convert_held(enc);
  }
  const uint32_t whole = n / step * step;
  if (whole != 0) {
    convert_periods(enc, bytes, enc->converted_bytes / enc->in_unit_bytes, whole / enc->in_unit_bytes);
    enc->converted_bytes += whole;
    enc->staged_bytes += whole;
    bytes += whole;
    n -= whole;
  }
  if (n != 0) {
    std::memcpy(held(enc), bytes, n);
    enc->staged_bytes += n;
  }
}

// What staging held before a call, to go back to when the frame that the
// call completed could not be written: the bytes staged before it stay
// staged, in the host's order. Of what the call converted, only a step held
// in place in out_buf has to go back (byte swapping is its own inverse); a
// step held in in_buf is still there, and the rest lies beyond what stays
// staged.
struct staging_mark {
  uint32_t staged, converted;
};

void restore(pcm_encoder *enc, const staging_mark &m) {
  if (enc->format->stage_in_place && m.staged != m.converted) {
    enc->converted_bytes = m.converted;
    convert_periods(enc, held(enc), m.converted / enc->in_unit_bytes, enc->format->kernel_periods);
  }
  enc->staged_bytes = m.staged;
  enc->converted_bytes = m.converted;
}

// First-call action: the format's own (SMPTE 331M's channel status block),
// then its stream header, written from out_buf and reported with FRAME_INFO
// (timestamp -1). A failed header write leaves started 0, so that the next
// put announces the stream format and tries the header again.
int32_t start(pcm_encoder *enc) {
  const format_desc &f = *enc->format;
  if (f.first_call != nullptr) f.first_call(enc);
  if (f.stream_header_bytes != 0) {
    f.stream_header(enc, enc->out_buf);
    if (!write_all(enc, enc->out_buf, f.stream_header_bytes)) return 1;
    report(enc, f.stream_header_bytes, -1);
  }
  enc->started = 1;
  return 0;
}

// Start offset D, added to every FRAME_INFO timestamp: time_offset units
// of 1 / time_scale seconds in whole ticks, rounded down, exactly. The
// product is formed as whole seconds and a remainder so that it needs no
// wider integer; beyond the signed 64-bit range it saturates.
int64_t start_offset(const pcm_a_settings &s) {
  if (s.time_offset <= 0) return 0;
  const int64_t scale = s.time_scale; // made positive at New
  int64_t whole;
  if (__builtin_mul_overflow(s.time_offset / scale, kTicksPerSecondInt, &whole)) return INT64_MAX;
  return add_saturating(whole, s.time_offset % scale * kTicksPerSecondInt / scale);
}

} // namespace

void framer_plan(pcm_encoder *enc, const slot_samples &samples, const slot_ticks &ticks,
                 uint32_t in_unit_bytes, uint32_t out_unit_bytes) {
  enc->frame_samples = samples.data();
  enc->frame_ticks = ticks.data();
  enc->sample_ticks = kTicksPerSecond / enc->sample_rate;
  enc->start_ticks = start_offset(enc->settings);
  enc->in_unit_bytes = in_unit_bytes;
  enc->out_unit_bytes = out_unit_bytes;
  for (uint32_t k = 0; k < kCadenceSlots; ++k) {
    enc->in_frame_bytes[k] = samples[k] * in_unit_bytes;
    enc->out_frame_bytes[k] = samples[k] * out_unit_bytes;
  }
}

int32_t framer_alloc(pcm_encoder *enc, const char *out_failure, const char *in_failure) {
  const uint32_t out_bytes = enc->out_frame_bytes[0] + enc->format->frame_header_bytes;
  auto *out = static_cast<uint8_t *>(enc->malloc(out_bytes));
  if (out == nullptr) {
    enc->err_printf(out_failure, static_cast<int>(out_bytes));
    return 1;
  }
  uint8_t *in = nullptr;
  if (!enc->format->stage_in_place) {
    const uint32_t in_bytes = enc->in_frame_bytes[0];
    in = static_cast<uint8_t *>(enc->malloc(in_bytes));
    if (in == nullptr) {
      enc->err_printf(in_failure, static_cast<int>(in_bytes));
      enc->free(out);
      return 1;
    }
  }
  enc->out_buf = out;
  enc->in_buf = in;
  return 0;
}

int32_t framer_put(pcm_encoder *enc, const uint8_t *bytes, uint32_t count, uint64_t timestamp,
                   bool has_timestamp) {
  if (!enc->started && start(enc) != 0) return 1;

  if (has_timestamp) {
    // The timestamp belongs to the first new byte; the frame starts with the
    // whole sample periods already staged.
    const uint32_t staged_periods = enc->staged_bytes / enc->in_unit_bytes;
    enc->next_pts = static_cast<double>(timestamp) - static_cast<double>(staged_periods) * enc->sample_ticks;
  }

  // The staged frame first, completed if the call holds enough.
  if (enc->staged_bytes != 0) {
    const uint32_t frame = frame_bytes(enc);
    const uint32_t room = frame - enc->staged_bytes;
    const staging_mark before{enc->staged_bytes, enc->converted_bytes};
    stage(enc, bytes, room < count ? room : count);
    if (room > count) return 0;
    if (emit(enc, enc->out_frame_bytes[enc->cadence_pos]) != 0) {
      restore(enc, before);
      return 1;
    }
    enc->staged_bytes = enc->converted_bytes = 0;
    bytes += room;
    count -= room;
  }

  // Whole frames straight from the host's bytes.
  for (uint32_t frame = frame_bytes(enc); count >= frame; frame = frame_bytes(enc)) {
    convert_periods(enc, bytes, 0, enc->frame_samples[enc->cadence_pos]);
    if (emit(enc, enc->out_frame_bytes[enc->cadence_pos]) != 0) return 1;
    bytes += frame;
    count -= frame;
  }

  if (count != 0) stage(enc, bytes, count);
  return 0;
}

int32_t framer_flush(pcm_encoder *enc) {
  const uint32_t count = enc->staged_bytes;
  if (count == 0) return 0;
  const staging_mark before{enc->staged_bytes, enc->converted_bytes};
  const uint32_t raw = count - enc->converted_bytes;
  uint32_t payload_bytes = count;
  if (enc->format->pad_last_frame) {
    // Silence to a whole frame: the held bytes and zeros up to the frame's
    // end, converted from where conversion stands.
    const uint32_t rest = frame_bytes(enc) - enc->converted_bytes;
    uint8_t *src = held(enc);
    std::memset(src + raw, 0, rest - raw);
    convert_periods(enc, src, enc->converted_bytes / enc->in_unit_bytes, rest / enc->in_unit_bytes);
    payload_bytes = enc->out_frame_bytes[enc->cadence_pos];
  } else if (raw != 0) {
    convert_tail_in_place(enc, enc->converted_bytes, raw);
  }
  if (emit(enc, payload_bytes) != 0) {
    // The held bytes back in the host's order where they were converted in
    // place; the zeros after them are zeros either way.
    if (enc->format->stage_in_place && raw != 0) {
      if (enc->format->pad_last_frame)
        convert_periods(enc, held(enc), before.converted / enc->in_unit_bytes,
                        (frame_bytes(enc) - before.converted) / enc->in_unit_bytes);
      else
        convert_tail_in_place(enc, before.converted, raw);
    }
    enc->staged_bytes = before.staged;
    enc->converted_bytes = before.converted;
    return 1;
  }
  enc->staged_bytes = enc->converted_bytes = 0;
  return 0;
}

} // namespace kxpcm
