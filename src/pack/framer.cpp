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

uint8_t *staging(pcm_encoder *enc) { return enc->stage_in_place ? enc->out_buf : enc->in_buf; }

// Frame size F of the slot in use.
uint32_t frame_bytes(const pcm_encoder *enc) { return enc->in_frame_bytes[enc->cadence_pos]; }

// Runs the kernel over `count` input bytes. A whole frame is whole sample
// periods. Only a last frame written unpadded (Standard LPCM) may end
// inside a sample period: its byte-order kernel, which keeps every byte's
// place within its sample, then takes the trailing whole samples one
// channel at a time, and a trailing partial sample goes out as it stands.
void convert(pcm_encoder *enc, uint8_t *dst, const uint8_t *src, uint32_t count) {
  const kernel_params &p = enc->kernel_params;
  const uint32_t periods = count / enc->in_unit_bytes;
  enc->kernel(dst, src, periods, p);
  uint32_t done = periods * enc->in_unit_bytes;
  if (done == count) return;
  kernel_params one = p;
  one.channels = 1;
  const uint32_t width = sample_bytes(p.bits);
  const uint32_t samples = (count - done) / width;
  enc->kernel(dst + done, src + done, samples, one);
  done += samples * width;
  if (dst != src) std::memcpy(dst + done, src + done, count - done);
}

// The formats that stage in place convert with a byte swap, sample by
// sample: the staged bytes [converted_bytes, end) are converted in place,
// so that the whole staged frame is.
void convert_staged(pcm_encoder *enc, uint8_t *stage, uint32_t end) {
  const uint32_t from = enc->converted_bytes;
  if (from != end) convert(enc, stage + from, stage + from, end - from);
  enc->converted_bytes = end;
}

// Appends a piece of the host's bytes to the stage. Where the stage is in
// place, the whole samples of a piece of some size go through the byte
// swap on the way, straight from the host's bytes, as long as all staged
// before them is converted (a sample cut between two pieces stays as it
// came, and the rest of the frame is converted when it is complete): such
// pieces are not copied first and swapped later. A piece below
// kConvertedPiece bytes costs less copied than converted by a kernel call
// of its own.
constexpr uint32_t kConvertedPiece = 256;

__attribute__((noinline)) void stage_converted(pcm_encoder *enc, uint8_t *at, const uint8_t *bytes, uint32_t count) {
  convert(enc, at, bytes, count);
  enc->converted_bytes += count - count % sample_bytes(enc->kernel_params.bits);
}

inline void stage_piece(pcm_encoder *enc, uint8_t *stage, const uint8_t *bytes, uint32_t count) {
  uint8_t *at = stage + enc->staged_bytes;
  if (count >= kConvertedPiece && enc->stage_in_place && enc->converted_bytes == enc->staged_bytes)
    stage_converted(enc, at, bytes, count);
  else
    std::memcpy(at, bytes, count);
  enc->staged_bytes += count;
}

// Builds and writes the frame whose `count` input bytes are at src: frame
// header, payload, FRAME_INFO; then time and cadence advance. The frame
// header leads the payload in out_buf, or, where the payload is converted
// in place there, goes out in a write of its own just before it; a frame
// staged in place arrives converted (`converted`). Nothing advances on a
// failed write, and a payload converted in place over the staged bytes is
// converted once more: byte swapping is its own inverse, so the staged
// bytes are back in the host's order for the put or flush that completes
// the frame later.
int32_t write_frame(pcm_encoder *enc, const uint8_t *src, uint32_t count, bool converted = false) {
  const format_desc &f = *enc->format;
  const uint32_t slot = static_cast<uint32_t>(enc->cadence_pos);
  const uint32_t header_bytes = f.frame_header_bytes;
  uint8_t apart[kMaxHeaderBytes];
  uint8_t *header = enc->stage_in_place ? apart : enc->out_buf;
  uint8_t *payload = enc->stage_in_place ? enc->out_buf : enc->out_buf + header_bytes;
  if (header_bytes != 0) f.frame_header(enc, header);
  // A whole frame is the slot's sample periods; only a short last frame
  // (Standard LPCM) needs its periods worked out.
  const bool whole = count == enc->in_frame_bytes[slot];
  if (!converted) {
    if (whole)
      enc->kernel(payload, src, enc->frame_samples[slot], enc->kernel_params);
    else
      convert(enc, payload, src, count);
  }

  // A short last frame has as many output bytes as input.
  const uint32_t payload_bytes = whole ? enc->out_frame_bytes[slot] : count;
  const bool written = enc->stage_in_place ? (header_bytes == 0 || write_all(enc, header, header_bytes)) &&
                                                 write_all(enc, payload, payload_bytes)
                                           : write_all(enc, enc->out_buf, header_bytes + payload_bytes);
  if (!written) {
    if (src == enc->out_buf) {
      convert(enc, enc->out_buf, enc->out_buf, count);
      enc->converted_bytes = 0;
    }
    return 1;
  }
  report(enc, header_bytes + payload_bytes, add_saturating(ticks_to_i64(enc->next_pts), enc->start_ticks));
  enc->next_pts += enc->frame_ticks[slot];
  if (f.video_frames) enc->cadence_pos = enc->cadence_pos == 4 ? 0 : enc->cadence_pos + 1;
  return 0;
}

// Writes the staged frame of `count` bytes: converted where it is staged
// in place and its pieces were converted on their way in, else as staged.
int32_t write_staged(pcm_encoder *enc, uint8_t *stage, uint32_t count) {
  if (enc->converted_bytes == 0) return write_frame(enc, stage, count);
  convert_staged(enc, stage, count);
  return write_frame(enc, stage, count, true);
}

// First-call action: STREAM_FORMAT_INFO (a host that fails it gets a
// warning, nothing more), the format's own (SMPTE 331M's channel status
// block), then its stream header, written from out_buf and reported with
// FRAME_INFO (timestamp -1). A failed header write leaves started 0, so
// that the next put announces the stream format and tries the header again.
__attribute__((noinline)) int32_t start(pcm_encoder *enc) {
  if (enc->bs->side_info(enc->bs, 0, STREAM_FORMAT_INFO, &enc->format_info, sizeof enc->format_info) != 0)
    enc->wrn_printf("pcm_enc: STREAM_FORMAT_INFO delivery failed! kx_stream_type: %d", enc->format_info.kx_stream_type);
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

// The bytes of a call that complete the staged frame, if any is staged:
// that frame, then the whole frames that follow straight from the host's
// bytes, then the remainder staged. Kept out of framer_put, so that a call
// that only stages does not pay for this one's frame.
__attribute__((noinline)) int32_t put_frames(pcm_encoder *enc, uint8_t *stage, const uint8_t *bytes, uint32_t count) {
  if (enc->staged_bytes != 0) {
    const uint32_t staged = enc->staged_bytes;
    const uint32_t frame = frame_bytes(enc);
    const uint32_t room = frame - staged;
    stage_piece(enc, stage, bytes, room);
    if (write_staged(enc, stage, frame) != 0) {
      enc->staged_bytes = staged; // the call's bytes are not taken
      return 1;
    }
    enc->staged_bytes = enc->converted_bytes = 0;
    bytes += room;
    count -= room;
  }

  // Whole frames go to the kernel straight from the host's bytes.
  for (uint32_t frame = frame_bytes(enc); count >= frame; frame = frame_bytes(enc)) {
    if (write_frame(enc, bytes, frame) != 0) return 1;
    bytes += frame;
    count -= frame;
  }

  if (count != 0) stage_piece(enc, stage, bytes, count);
  return 0;
}

} // namespace

void framer_plan(pcm_encoder *enc, const slot_samples &samples, const slot_ticks &ticks, uint32_t in_unit_bytes,
                 uint32_t out_unit_bytes) {
  enc->frame_samples = samples.data();
  enc->frame_ticks = ticks.data();
  enc->sample_ticks = kTicksPerSecond / enc->sample_rate;
  enc->start_ticks = start_offset(enc->settings);
  enc->in_unit_bytes = in_unit_bytes;
  enc->out_unit_bytes = out_unit_bytes;
  enc->stage_in_place = enc->format->stage_in_place;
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
  if (!enc->stage_in_place) {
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

int32_t framer_put(pcm_encoder *enc, const uint8_t *bytes, uint32_t count, uint64_t timestamp, bool has_timestamp) {
  if (!enc->started && start(enc) != 0) return 1;

  if (has_timestamp) {
    // The timestamp belongs to the first new byte; the frame starts with the
    // whole sample periods already staged.
    const uint32_t staged_periods = enc->staged_bytes == 0 ? 0 : enc->staged_bytes / enc->in_unit_bytes;
    enc->next_pts = static_cast<double>(timestamp) - static_cast<double>(staged_periods) * enc->sample_ticks;
  }

  // Bytes that do not complete the staged frame are only staged: the call
  // of a host that hands over small pieces takes this path most often.
  uint8_t *stage = staging(enc);
  const uint32_t room = frame_bytes(enc) - enc->staged_bytes;
  if (room > count) {
    stage_piece(enc, stage, bytes, count);
    return 0;
  }
  return put_frames(enc, stage, bytes, count);
}

int32_t framer_flush(pcm_encoder *enc) {
  uint32_t count = enc->staged_bytes;
  if (count == 0) return 0;
  uint8_t *stage = staging(enc);
  if (enc->format->pad_last_frame) {
    const uint32_t frame = frame_bytes(enc);
    std::memset(stage + count, 0, frame - count);
    count = frame;
  }
  if (write_staged(enc, stage, count) != 0) return 1;
  enc->staged_bytes = enc->converted_bytes = 0;
  return 0;
}

} // namespace kxpcm
